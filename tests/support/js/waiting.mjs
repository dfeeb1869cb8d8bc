// Helpers the program tests share: waiting on a condition and running a short command.
import { execFile } from 'node:child_process';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it answers something truthy; a throw counts as not yet.
export async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Runs a command for its output; a failure carries its stderr.
export function run(file, args, env = process.env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: 15000 }, (error, stdout, stderr) =>
      error ? reject(new Error(`${file} ${args.join(' ')}: ${stderr || error.message}`)) : resolve(stdout));
  });
}
