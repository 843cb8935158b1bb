// Writes app/testing/data/color_schemes.json: for every seed, variant and
// brightness the ARGB of each role, as the reference library computes it.
// Run by hand after `npm ci` here: node generate.mjs
import {writeFileSync} from 'node:fs';
import * as mcu from '@material/material-color-utilities';
import {ROLES, SEEDS, VARIANTS} from './roles.mjs';

const CLASSES = {
  tonalSpot: mcu.SchemeTonalSpot, fidelity: mcu.SchemeFidelity, monochrome: mcu.SchemeMonochrome,
  neutral: mcu.SchemeNeutral, vibrant: mcu.SchemeVibrant, expressive: mcu.SchemeExpressive,
  content: mcu.SchemeContent, rainbow: mcu.SchemeRainbow, fruitSalad: mcu.SchemeFruitSalad,
};

export function schemeRoles(seed, variant, dark) {
  const scheme = new CLASSES[variant](mcu.Hct.fromInt(seed), dark, 0.0);
  const out = {};
  for (const role of ROLES) out[role] = scheme[role] >>> 0;
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const cases = [];
  for (const seed of SEEDS)
    for (const variant of VARIANTS)
      for (const dark of [false, true]) cases.push({seed: seed >>> 0, variant, dark, roles: schemeRoles(seed, variant, dark)});
  const version = JSON.parse(
      (await import('node:fs')).readFileSync(new URL('./node_modules/@material/material-color-utilities/package.json', import.meta.url))).version;
  const file = new URL('../data/color_schemes.json', import.meta.url);
  writeFileSync(file, JSON.stringify({generator: `@material/material-color-utilities ${version}`, roles: ROLES, cases}) + '\n');
  console.log(`${cases.length} schemes written`);
}
