// Starts a real tarnwick-board on 127.0.0.1 (port 0) with a temporary database.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const buildDir = process.env.TARNWICK_BUILD_DIR || path.resolve('build/test');

// Resolves to { url, proc, dir, dbPath, stop() } once the server prints its listening line.
// `dir` lets a test restart a server on the same database.
export async function startBoard({ args = [], dir } = {}) {
  const ownDir = !dir;
  dir = dir || mkdtempSync(path.join(tmpdir(), 'tarnwick-board-'));
  const dbPath = path.join(dir, 'board.db');
  const bin = path.join(buildDir, 'bin', 'tarnwick-board');
  const proc = spawn(bin, ['--listen', '127.0.0.1:0', '--db', dbPath, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`board did not start: ${stderr}`)), 15000);
    const lines = readline.createInterface({ input: proc.stdout });
    lines.on('line', (line) => {
      const m = /^listening on (https?:\/\/\S+)/.exec(line);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`board exited with ${code}: ${stderr}`));
    });
  });

  async function stop({ keepDir = false } = {}) {
    if (proc.exitCode === null && proc.signalCode === null) {
      const exited = new Promise((resolve) => proc.once('exit', resolve));
      proc.kill('SIGTERM');
      await exited;
    }
    if (ownDir && !keepDir) rmSync(dir, { recursive: true, force: true });
  }

  return { url, proc, dir, dbPath, stop, stderr: () => stderr };
}
