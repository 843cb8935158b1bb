// The bench's baseline: every seed, variant and brightness with all roles,
// the given number of rounds; prints the milliseconds of the timed rounds.
import {schemeRoles} from './generate.mjs';
import {SEEDS, VARIANTS} from './roles.mjs';

const rounds = Number(process.argv[2] ?? 5);
let sink = 0;
const once = () => {
  for (const seed of SEEDS)
    for (const variant of VARIANTS)
      for (const dark of [false, true]) sink ^= schemeRoles(seed, variant, dark).primary;
};
once();  // warm the JIT
const t0 = process.hrtime.bigint();
for (let i = 0; i < rounds; ++i) once();
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
console.log(JSON.stringify({rounds, ms, sink}));
