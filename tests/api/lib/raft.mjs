// Helpers of the raft suites.

// A node's election time-out, as the server derives it from its advertised address.
export function timeoutMs(host, port) {
  const prime = 0x100000001b3n;
  const mask = (1n << 64n) - 1n;
  let h = 0x14650fb0739d0383n;
  for (const b of Buffer.from(host)) h = ((h ^ BigInt(b)) * prime) & mask;
  h = ((h ^ BigInt(port)) * prime) & mask;
  return 1000 + Number(h % 1000n);
}
