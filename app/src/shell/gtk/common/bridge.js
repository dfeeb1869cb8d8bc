// The settings page's only way to the backend. The shell runs this before any script of its own
// page (top frame of tarnwick://localhost only) and fills in this launch's secret.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tarnwick;
  const post = channel.postMessage.bind(channel);
  const nonce = "@NONCE@";

  // Resolves with the command's JSON result; rejects with its error text.
  const invoke = (name, args) =>
    new Promise((resolve) => resolve(post({ nonce, name: String(name), args: args === undefined ? {} : args })))
      .then((text) => {
        const reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
        return reply.value;
      });

  const bridge = Object.freeze({ invoke });
  Object.defineProperty(window, "__BRIDGE__", { value: bridge, enumerable: false, configurable: false, writable: false });
})();
