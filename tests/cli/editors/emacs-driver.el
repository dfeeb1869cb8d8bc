;;; emacs-driver.el --- drives Emacs with eglot for the language server tests  -*- lexical-binding: t -*-
;; Run with `emacs --batch -l emacs-driver.el FILE`: starts `tarnwick lsp` through eglot on the
;; file, writes each change of the buffer's diagnostics (as flymake holds them) to $LSP_TEST_OUT
;; as JSON lines, and carries out the commands the test appends to $LSP_TEST_CMDS.
(require 'json)
(require 'eglot)
(require 'flymake)

(defvar driver-out (getenv "LSP_TEST_OUT"))
(defvar driver-cmds (getenv "LSP_TEST_CMDS"))
(defvar driver-done 0)
(defvar driver-last nil)

(defun driver-emit (event)
  (with-temp-buffer
    (insert (json-encode event) "\n")
    (write-region (point-min) (point-max) driver-out t (quote silent))))


(defun driver-severity (type)
  (pcase type ('eglot-error 1) ('eglot-warning 2) (_ 3)))

(defun driver-diagnostics ()
  (mapcar (lambda (d)
            `((line . ,(1- (line-number-at-pos (flymake-diagnostic-beg d))))
              (endLine . ,(1- (line-number-at-pos (flymake-diagnostic-end d))))
              (severity . ,(driver-severity (flymake-diagnostic-type d)))
              (message . ,(flymake-diagnostic-text d))))
          (sort (flymake-diagnostics)
                (lambda (a b) (< (flymake-diagnostic-beg a) (flymake-diagnostic-beg b))))))

(defun driver-command (command)
  (let ((op (alist-get 'op command)))
    (cond ((equal op "insert_top")
           (save-excursion
             (goto-char (point-min))
             (dolist (line (append (alist-get 'lines command) nil)) (insert line "\n")))
           ;; eglot sends changes when Emacs is idle, which batch mode never is.
           (eglot--signal-textDocument/didChange))
          ((equal op "quit") (kill-emacs 0)))))

(defun driver-read-commands ()
  (when (file-exists-p driver-cmds)
    (let ((lines (with-temp-buffer
                   (insert-file-contents driver-cmds)
                   (split-string (buffer-string) "\n" t))))
      (while (< driver-done (length lines))
        (driver-command (json-read-from-string (nth driver-done lines)))
        (setq driver-done (1+ driver-done))))))

(let* ((file (car command-line-args-left))
       (config (getenv "LSP_TEST_CONFIG"))
       (program (append (list (getenv "TARNWICK") "lsp")
                        (and config (not (equal config "")) (list "--config" config)))))
  (setq command-line-args-left nil)
  (setq eglot-server-programs (list (cons 'fundamental-mode program)))
  (setq eglot-sync-connect t)
  (find-file file)
  (fundamental-mode)
  (apply #'eglot (eglot--guess-contact))
  (driver-emit '((kind . "started")))
  (while t
    (accept-process-output nil 0.05)
    ;; Flymake waits for the buffer to be shown before it asks its backends; nothing is shown in
    ;; batch mode, so it is started here.
    (unless (flymake-running-backends) (flymake-start))
    (driver-read-commands)
    (let ((now (driver-diagnostics)))
      (unless (equal now driver-last)
        (setq driver-last now)
        (driver-emit `((kind . "diagnostics") (items . ,(vconcat now))))))))
