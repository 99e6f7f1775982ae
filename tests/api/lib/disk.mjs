// A small file system for the full-disk suites: a tmpfs the test mounts (root only) and a
// filler file that takes its room.
//
//   if (canMount) skip; const disk = mountTmpfs(64); fill(disk.dir, 4096); ...; disk.unmount();
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// A tmpfs of `mb` MiB on a fresh directory; `{ skip }` with the reason when mounting is not
// allowed here.
export function mountTmpfs(mb) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvl-disk-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${mb}m`, 'tmpfs', dir], { stdio: 'pipe' });
  } catch (e) {
    fs.rmdirSync(dir);
    return { skip: `cannot mount a tmpfs here (${String(e.stderr || e.message).trim()})` };
  }
  return {
    dir,
    unmount() {
      try {
        execFileSync('umount', ['-l', dir], { stdio: 'pipe' });
      } catch {}
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Why full-disk tests cannot run here, or false when they can.
export const canMount = (() => {
  const probe = process.getuid?.() === 0 ? mountTmpfs(1) : { skip: 'mounting a tmpfs needs root' };
  if (probe.skip) return probe.skip;
  probe.unmount();
  return false;
})();

// Fills the file system of `dir` with a filler file (grown when it is there already), leaving
// `leave` bytes free (rounded to pages by the file system). Returns the filler's path.
export function fill(dir, leave = 0) {
  const filler = path.join(dir, 'filler');
  const fd = fs.openSync(filler, 'a');
  let size = fs.fstatSync(fd).size;
  for (const step of [1 << 16, 4096]) {
    const chunk = Buffer.alloc(step, 0x61);
    try {
      for (;;) size += fs.writeSync(fd, chunk);
    } catch (e) {
      if (e.code !== 'ENOSPC') throw e;
    }
  }
  if (leave > 0) fs.ftruncateSync(fd, Math.max(0, size - leave));
  fs.closeSync(fd);
  return filler;
}
