/*
 * Turns one seed colour into a full set of role colours for a light or dark display.
 * schemeFromSeed has makeScheme measure the seed and lay out palettes, then walks the role table:
 * getTone finds a tone that suits the role's background, and the palette gives the colour at that
 * tone. That last step runs through solveToInt, which searches sRGB for a colour of a given hue,
 * chroma and tone. The tables are constant, and values worked out once sit in function-local
 * statics, so calls share no state that changes.
 */
#include "common/dynamic_color.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace kalvento::color {

namespace {

constexpr double kPi = std::numbers::pi;
using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// Rows give X, Y and Z from linear red, green and blue. With channels from 0 to 100, full white
// gives the sums of the rows times 100, which is the white point below: the first row sums to
// 0.95047.
constexpr Mat3 kSrgbToXyz = {{{0.41233895, 0.35762064, 0.18051042},
                              {0.2126, 0.7152, 0.0722},
                              {0.01932141, 0.11916382, 0.95034478}}};
constexpr Vec3 kWhitePointD65 = {95.047, 100.0, 108.883};
// Linear RGB to the cone responses scaled by the discount of the default
// viewing conditions, and back.
constexpr Mat3 kScaledDiscountFromLinrgb = {{{0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
                                             {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
                                             {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076}}};
constexpr Mat3 kLinrgbFromScaledDiscount = {{{1373.2198709594231, -1100.4251190754821, -7.278681089101213},
                                             {-271.815969077903, 559.6580465940733, -32.46047482791194},
                                             {1.9622899599665666, -57.173814538844006, 308.7233197812385}}};
// The same weights as the middle row of kSrgbToXyz. They add up to 1, so Y runs from 0 to 100 like
// the channels.
constexpr Vec3 kYFromLinrgb = {0.2126, 0.7152, 0.0722};

// Each result is one row of the matrix times the vector, so matrices are written row by row.
Vec3 multiply(const Vec3& v, const Mat3& m) {
  return {v[0] * m[0][0] + v[1] * m[0][1] + v[2] * m[0][2], v[0] * m[1][0] + v[1] * m[1][1] + v[2] * m[1][2],
          v[0] * m[2][0] + v[1] * m[2][1] + v[2] * m[2][2]};
}

double signum(double x) { return x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0); }
double lerp(double a, double b, double t) { return (1.0 - t) * a + t * b; }
// Mind the order: the limits come first and the value last, unlike std::clamp.
double clampDouble(double lo, double hi, double v) { return v < lo ? lo : (v > hi ? hi : v); }
// fmod keeps the sign of its input, hence the correction: -50 becomes 310, and 410 becomes 50.
double sanitizeDegrees(double d) {
  d = std::fmod(d, 360.0);
  if (d < 0) d += 360.0;
  return d;
}
int sanitizeDegreesInt(int d) {
  d %= 360;
  if (d < 0) d += 360;
  return d;
}
// JavaScript's Math.round: halves go up.
double jsRound(double x) { return std::floor(x + 0.5); }

int red(quint32 argb) { return (argb >> 16) & 255; }
int green(quint32 argb) { return (argb >> 8) & 255; }
int blue(quint32 argb) { return argb & 255; }
// The alpha byte is fixed at 255, so no result is ever 0. findResultByJ relies on that to use 0 as
// its sign for no answer.
quint32 argbFromRgb(int r, int g, int b) {
  return 0xFF000000u | (quint32(r & 255) << 16) | (quint32(g & 255) << 8) | quint32(b & 255);
}

// Maps 0 to 255 onto linear light from 0 to 100. The curve is straight near black and a power
// above that: 128 gives about 21.6, not 50.
double linearized(int component) {
  const double n = component / 255.0;
  return n <= 0.040449936 ? n / 12.92 * 100.0 : std::pow((n + 0.055) / 1.055, 2.4) * 100.0;
}
// The inverse of linearized, left unrounded because the plane search below needs the fraction
// between two 8-bit steps. delinearized adds the rounding and the clamp.
double trueDelinearized(double linear) {
  const double n = linear / 100.0;
  const double d = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
  return d * 255.0;
}
int delinearized(double linear) { return static_cast<int>(clampDouble(0, 255, jsRound(trueDelinearized(linear)))); }
quint32 argbFromLinrgb(const Vec3& l) { return argbFromRgb(delinearized(l[0]), delinearized(l[1]), delinearized(l[2])); }

// A cube root, replaced near black by a straight line that meets it at e, where the root would be
// too steep. labInvf undoes it and switches at the same point.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}
double labInvf(double ft) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}
// Tone to luminance, both 0 to 100 but far from proportional: tone 50 has a luminance of about
// 18.4. Contrast is worked out on luminance, so tones pass through here first.
double yFromLstar(double lstar) { return 100.0 * labInvf((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return labF(y / 100.0) * 116.0 - 16.0; }

Vec3 xyzFromArgb(quint32 argb) {
  return multiply({linearized(red(argb)), linearized(green(argb)), linearized(blue(argb))}, kSrgbToXyz);
}
// Gives L*, a* and b* relative to the white point. It serves the colour temperature code; hue and
// chroma elsewhere come from CAM16.
Vec3 labFromArgb(quint32 argb) {
  const Vec3 xyz = xyzFromArgb(argb);
  const double fx = labF(xyz[0] / kWhitePointD65[0]);
  const double fy = labF(xyz[1] / kWhitePointD65[1]);
  const double fz = labF(xyz[2] / kWhitePointD65[2]);
  return {116.0 * fy - 16, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// ---- CAM16 under the default viewing conditions --------------------------------
struct ViewingConditions {
  // makeDefaultConditions fills these by position, so a change of order here must be made in its
  // return statement too.
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  Vec3 rgbD;
};

ViewingConditions makeDefaultConditions() {
  const Vec3& w = kWhitePointD65;
  // The surroundings are fixed: a mid-grey of tone 50, luminance 18.4, which gives an adapting
  // luminance of about 11.7.
  const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
  const double backgroundLstar = 50.0, surround = 2.0;
  const double rW = w[0] * 0.401288 + w[1] * 0.650173 + w[2] * -0.051461;
  const double gW = w[0] * -0.250268 + w[1] * 1.204414 + w[2] * 0.045854;
  const double bW = w[0] * -0.002079 + w[1] * 0.048952 + w[2] * 0.953127;
  // A surround of 2 gives f = 1, so the first branch applies with a weight of 1 and c is 0.69.
  const double f = 0.8 + surround / 10.0;
  const double c = f >= 0.9 ? lerp(0.59, 0.69, (f - 0.9) * 10.0) : lerp(0.525, 0.59, (f - 0.8) * 10.0);
  // The share of adaptation to the white point, about 0.85 here. Each factor in rgbD blends full
  // correction and none by this share.
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
  d = clampDouble(0, 1, d);
  const Vec3 rgbD = {d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
  const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  const double k4 = k * k * k * k;
  const double k4F = 1.0 - k4;
  const double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  const double n = yFromLstar(backgroundLstar) / w[1];
  const double z = 1.48 + std::sqrt(n);
  const double nbb = 0.725 / std::pow(n, 0.2);
  const Vec3 factors = {std::pow(fl * rgbD[0] * rW / 100.0, 0.42), std::pow(fl * rgbD[1] * gW / 100.0, 0.42),
                        std::pow(fl * rgbD[2] * bW / 100.0, 0.42)};
  const Vec3 rgbA = {400.0 * factors[0] / (factors[0] + 27.13), 400.0 * factors[1] / (factors[1] + 27.13),
                     400.0 * factors[2] / (factors[2] + 27.13)};
  // The achromatic response of white. camFromArgb divides by it, so white itself comes out with a
  // lightness of 100.
  const double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  // The value nbb is used twice, for nbb and ncb, and f stands for nc.
  return {n, aw, nbb, nbb, c, f, fl, std::pow(fl, 0.25), z, rgbD};
}
const ViewingConditions& vc() {
  static const ViewingConditions v = makeDefaultConditions();
  return v;
}

struct Cam {
  double hue, chroma;
};
// Measures hue in degrees and chroma of an sRGB colour. The steps are linear light, XYZ, cone
// responses, adaptation, then opponent axes a and b, whose angle is the hue.
Cam camFromArgb(quint32 argb) {
  const ViewingConditions& v = vc();
  const Vec3 xyz = xyzFromArgb(argb);
  const double x = xyz[0], y = xyz[1], z = xyz[2];
  const double rC = 0.401288 * x + 0.650173 * y - 0.051461 * z;
  const double gC = -0.250268 * x + 1.204414 * y + 0.045854 * z;
  const double bC = -0.002079 * x + 0.048952 * y + 0.953127 * z;
  const double rD = v.rgbD[0] * rC, gD = v.rgbD[1] * gC, bD = v.rgbD[2] * bC;
  // A cone response can be negative, and a fractional power of a negative number is NaN. The power
  // is therefore taken of the absolute value and the sign put back below.
  const double rAF = std::pow(v.fl * std::fabs(rD) / 100.0, 0.42);
  const double gAF = std::pow(v.fl * std::fabs(gD) / 100.0, 0.42);
  const double bAF = std::pow(v.fl * std::fabs(bD) / 100.0, 0.42);
  const double rA = signum(rD) * 400.0 * rAF / (rAF + 27.13);
  const double gA = signum(gD) * 400.0 * gAF / (gAF + 27.13);
  const double bA = signum(bD) * 400.0 * bAF / (bAF + 27.13);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
  const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
  const double atanDegrees = std::atan2(b, a) * 180.0 / kPi;
  const double hue = atanDegrees < 0 ? atanDegrees + 360.0 : atanDegrees >= 360 ? atanDegrees - 360.0 : atanDegrees;
  const double ac = p2 * v.nbb;
  const double j = 100.0 * std::pow(ac / v.aw, v.c * v.z);
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * v.nc * v.ncb;
  // The constant 0.305 keeps the division defined for black, where all responses and so u are 0.
  const double t = p1 * std::sqrt(a * a + b * b) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  return {hue, alpha * std::sqrt(j / 100.0)};
}

// ---- solving hue, chroma and tone into sRGB -------------------------------------
double chromaticAdaptation(double component) {
  const double af = std::pow(std::fabs(component), 0.42);
  return signum(component) * 400.0 * af / (af + 27.13);
}
// Solves the adaptation formula for its input. The formula levels off at 400, so the input must
// stay below that in size.
double inverseChromaticAdaptation(double adapted) {
  const double abs = std::fabs(adapted);
  const double base = std::max(0.0, 27.13 * abs / (400.0 - abs));
  return signum(adapted) * std::pow(base, 1.0 / 0.42);
}
// Returns radians from -pi to pi, where camFromArgb returns degrees. The formulas for a and b must
// stay the same in both, or the solver would aim at a different hue than the one measured.
double hueOf(const Vec3& linrgb) {
  const Vec3 sd = multiply(linrgb, kScaledDiscountFromLinrgb);
  const double rA = chromaticAdaptation(sd[0]), gA = chromaticAdaptation(sd[1]), bA = chromaticAdaptation(sd[2]);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}
// Eight pi is a multiple of the full turn, so adding it changes no angle but makes the differences
// formed here positive before fmod.
double sanitizeRadians(double angle) { return std::fmod(angle + kPi * 8, kPi * 2); }
// Tells whether, turning upwards from a, b is met before c. It works across the zero point: for
// 6.0, 0.1 and 1.0 the turns are about 0.38 and 1.28, so the answer is true.
bool areInCyclicOrder(double a, double b, double c) { return sanitizeRadians(b - a) < sanitizeRadians(c - a); }
// The point on the line from source to target whose given channel has the value asked for. The two
// ends must differ in that channel, or this divides by zero; bisectToLimit skips such channels.
Vec3 setCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
  const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
  return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
          source[2] + (target[2] - source[2]) * t};
}
bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

// The corner of the RGB cube's cut at Y, or none.
std::optional<Vec3> nthVertex(double y, int n) {
  // Colours of one luminance form a flat cut through the RGB cube, whose corners lie on the cube's
  // 12 edges. Each n picks an edge: 0 to 3 vary red, 4 to 7 green, 8 to 11 blue, with the other
  // channels at 0 or 100. For Y = 50, n = 0 needs a red of 235 and gives none; n = 4 gives a green
  // of 69.9 with red and blue at 0.
  const double kR = kYFromLinrgb[0], kG = kYFromLinrgb[1], kB = kYFromLinrgb[2];
  const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
  const double coordB = n % 2 == 0 ? 0.0 : 100.0;
  if (n < 4) {
    const double r = (y - coordA * kG - coordB * kB) / kR;
    if (isBounded(r)) return Vec3{r, coordA, coordB};
  } else if (n < 8) {
    const double g = (y - coordB * kR - coordA * kB) / kG;
    if (isBounded(g)) return Vec3{coordB, g, coordA};
  } else {
    const double b = (y - coordA * kR - coordB * kG) / kB;
    if (isBounded(b)) return Vec3{coordA, coordB, b};
  }
  return std::nullopt;
}

// Finds the two corners of the cut between which the target hue lies. The first corner serves as
// both ends, the second splits the circle in two, and each later one narrows the arc if its hue
// falls inside.
std::pair<Vec3, Vec3> bisectToSegment(double y, double targetHue) {
  Vec3 left{-1, -1, -1}, right = left;
  double leftHue = 0, rightHue = 0;
  bool initialized = false, uncut = true;
  for (int n = 0; n < 12; ++n) {
    const std::optional<Vec3> mid = nthVertex(y, n);
    if (!mid) continue;
    const double midHue = hueOf(*mid);
    if (!initialized) {
      left = right = *mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    // While both ends are the same corner, the arc has no width and the cyclic test would reject
    // everything; uncut lets the second corner through.
    if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = *mid;
        rightHue = midHue;
      } else {
        left = *mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// The linear values where a delinearized channel crosses a half step.
const std::array<double, 255>& criticalPlanes() {
  static const std::array<double, 255> planes = [] {
    std::array<double, 255> p{};
    for (int i = 0; i < 255; ++i) {
      // Plane i lies halfway between the 8-bit values i and i + 1, where rounding goes over from
      // one to the other. The curve is that of linearized, applied to a half step.
      const double n = (i + 0.5) / 255.0;
      p[i] = n <= 0.040449936 ? n / 12.92 * 100.0 : std::pow((n + 0.055) / 1.055, 2.4) * 100.0;
    }
    return p;
  }();
  return planes;
}
// Index of the nearest plane at or below an unrounded channel value, with its counterpart above it
// next. For 100.2 they give 99 and 100, the planes at 99.5 and 100.5. At the ends of the range
// they can give -1 or 255, outside the table.
int criticalPlaneBelow(double x) { return static_cast<int>(std::floor(x - 0.5)); }
int criticalPlaneAbove(double x) { return static_cast<int>(std::ceil(x - 0.5)); }

// Narrows the segment from bisectToSegment, channel by channel, until its ends lie between
// neighbouring rounding steps, and returns the middle. The result has the wanted hue and luminance
// on the edge of sRGB, with whatever chroma is found there.
Vec3 bisectToLimit(double y, double targetHue) {
  auto [left, right] = bisectToSegment(y, targetHue);
  double leftHue = hueOf(left);
  for (int axis = 0; axis < 3; ++axis) {
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    if (left[axis] < right[axis]) {
      lPlane = criticalPlaneBelow(trueDelinearized(left[axis]));
      rPlane = criticalPlaneAbove(trueDelinearized(right[axis]));
    } else {
      lPlane = criticalPlaneAbove(trueDelinearized(left[axis]));
      rPlane = criticalPlaneBelow(trueDelinearized(right[axis]));
    }
    // The planes span at most 256, from -1 to 255, and eight halvings bring that down to 1.
    for (int i = 0; i < 8; ++i) {
      if (std::abs(rPlane - lPlane) <= 1) break;
      // The ends are at least two apart here, so the middle lies strictly between them and is a
      // valid index even when an end is -1 or 255.
      const int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
      const Vec3 mid = setCoordinate(left, criticalPlanes()[mPlane], right, axis);
      const double midHue = hueOf(mid);
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

// Newton's method on J; 0 when it leaves the cube.
quint32 findResultByJ(double hueRadians, double chroma, double y) {
  const ViewingConditions& v = vc();
  // First guess for the lightness J from the luminance alone: Y = 18.4 gives about 47.
  double j = std::sqrt(y) * 11.0;
  const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  const double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
  const double hSin = std::sin(hueRadians), hCos = std::cos(hueRadians);
  for (int iter = 0; iter < 5; ++iter) {
    const double jNormalized = j / 100.0;
    // Both special cases give zero colourfulness; without the test for j, black would divide by
    // zero.
    const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
    const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    const double ac = v.aw * std::pow(jNormalized, 1.0 / v.c / v.z);
    const double p2 = ac / v.nbb;
    // Runs the chroma formula of camFromArgb backwards. gamma is the distance from grey that
    // yields t, and the hue's cosine and sine turn it into a and b.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos, b = gamma * hSin;
    // Solves the equations for p2, a and b for the three responses. A grey has a = b = 0, so each
    // is 460/1403 of p2, which is 20/61 and agrees with the weights 40, 20 and 1 over 20 used in
    // camFromArgb.
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 scaled = {inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
                         inverseChromaticAdaptation(bA)};
    const Vec3 linrgb = multiply(scaled, kLinrgbFromScaledDiscount);
    // A negative channel means that sRGB has no such colour; solveToInt then turns to the search
    // along the edge.
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    const double fnj = kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    // Accepts a luminance within 0.002, or the fifth try as it stands. Channels above 100 are
    // checked here and not earlier, because a later step may still lower J.
    if (iter == 4 || std::fabs(fnj - y) < 0.002) {
      if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
      return argbFromLinrgb(linrgb);
    }
    // Newton's step, with 2 * fnj / j as the slope, since luminance grows about as the square of
    // J. The fnj <= 0 test above keeps the divisor from being zero.
    j = j - (fnj - y) * j / (2 * fnj);
  }
  return 0;
}

// Greys and the two ends of the tone scale are answered directly, as hue has no meaning there.
// Otherwise the exact search comes first and the edge search is the fallback, so a chroma that
// sRGB cannot hold is lowered while hue and tone are kept.
quint32 solveToInt(double hueDegrees, double chroma, double lstar) {
  if (chroma < 0.0001 || lstar < 0.0001 || lstar > 99.9999) return argbFromLstar(lstar);
  hueDegrees = sanitizeDegrees(hueDegrees);
  const double hueRadians = hueDegrees / 180 * kPi;
  const double y = yFromLstar(lstar);
  if (const quint32 exact = findResultByJ(hueRadians, chroma, y)) return exact;
  return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

}  // namespace

quint32 argbFromLstar(double lstar) {
  const int c = delinearized(yFromLstar(lstar));
  return argbFromRgb(c, c, c);
}
double lstarFromArgb(quint32 argb) { return 116.0 * labF(xyzFromArgb(argb)[1] / 100.0) - 16.0; }

// Contrast between two tones, from 1 for equal ones to 21 for 0 against 100: (100 + 5) / (0 + 5).
// The order of the arguments does not matter.
double ratioOfTones(double a, double b) {
  const double y1 = yFromLstar(clampDouble(0, 100, a)), y2 = yFromLstar(clampDouble(0, 100, b));
  return (std::max(y1, y2) + 5.0) / (std::min(y1, y2) + 5.0);
}

Hct Hct::fromInt(quint32 argb) {
  Hct h;
  const Cam cam = camFromArgb(argb);
  h.hue_ = cam.hue;
  h.chroma_ = cam.chroma;
  h.tone_ = lstarFromArgb(argb);
  h.argb_ = argb;
  return h;
}
// The solved colour is measured again, so chroma() tells what was reached and may be less than
// what was asked. findDesiredChromaByTone depends on this difference.
Hct Hct::from(double hue, double chroma, double tone) { return fromInt(solveToInt(hue, chroma, tone)); }

TonalPalette TonalPalette::fromInt(quint32 argb) {
  const Hct h = Hct::fromInt(argb);
  return TonalPalette(h.hue(), h.chroma());
}
quint32 TonalPalette::tone(double tone) const { return solveToInt(hue_, chroma_, tone); }

CorePalette CorePalette::of(quint32 argb) {
  const Hct h = Hct::fromInt(argb);
  // Raises a dull source to a chroma of 48 and leaves a stronger one as it is: 20 becomes 48, 60
  // stays 60.
  return CorePalette{TonalPalette(h.hue(), std::max(48.0, h.chroma()))};
}

namespace {

// ---- contrast -------------------------------------------------------------------------
double ratioOfYs(double y1, double y2) { return (std::max(y1, y2) + 5.0) / (std::min(y1, y2) + 5.0); }
// The tone above the given one that reaches the ratio, or -1 when none up to 100 does. Tone 0 at
// 4.5 needs a luminance of 4.5 * 5 - 5 = 17.5, or tone 48.9; the added 0.4 goes a little past it
// to 49.3.
double lighter(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double darkY = yFromLstar(tone);
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::fabs(real - ratio) > 0.04) return -1;
  const double value = lstarFromY(lightY) + 0.4;
  return value < 0 || value > 100 ? -1 : value;
}
// The counterpart towards black, with the 0.4 subtracted. Tone 100 at 4.5 needs a luminance of 105
// / 4.5 - 5 = 18.3, so about tone 49.5. From tone 50 a ratio of 7 would need negative luminance
// and gives -1.
double darker(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double lightY = yFromLstar(tone);
  const double darkY = ((lightY + 5.0) / ratio) - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::fabs(real - ratio) > 0.04) return -1;
  const double value = lstarFromY(darkY) - 0.4;
  return value < 0 || value > 100 ? -1 : value;
}
// Falls back to white when the ratio is out of reach; the next function falls back to black. The
// result is then the best contrast in that direction, though less than asked.
double lighterUnsafe(double tone, double ratio) {
  const double v = lighter(tone, ratio);
  return v < 0 ? 100 : v;
}
double darkerUnsafe(double tone, double ratio) {
  const double v = darker(tone, ratio);
  return v < 0 ? 0 : v;
}
// Rounding comes first, so 59.4 still counts as dark and 59.5 does not.
bool tonePrefersLightForeground(double tone) { return jsRound(tone) < 60; }
// Picks a foreground tone for a background, trying first the side that the background prefers.
// Tone 90 at a ratio of 7 prefers dark and gives about 30.5. If the preferred side misses the
// ratio, the side with more contrast wins.
double foregroundTone(double bgTone, double ratio) {
  const double lighterTone = lighterUnsafe(bgTone, ratio);
  const double darkerTone = darkerUnsafe(bgTone, ratio);
  const double lighterRatio = ratioOfTones(lighterTone, bgTone);
  const double darkerRatio = ratioOfTones(darkerTone, bgTone);
  if (tonePrefersLightForeground(bgTone)) {
    // Both sides miss the ratio by nearly the same contrast; the light one is then kept rather
    // than switching for a gain below 0.1.
    const bool negligible =
        std::fabs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighterTone : darkerTone;
  }
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darkerTone : lighterTone;
}

// ---- colour temperature, for the content and fidelity tertiaries --------------------
class TemperatureCache {
 public:
  // Tabulates 361 hues at the input's chroma and tone, plus the input itself as entry 361, then
  // sorts indices to find the coldest and warmest. Entry 360 repeats hue 0 because rounding a hue
  // such as 359.7 gives 360.
  explicit TemperatureCache(const Hct& input) : input_(input) {
    by_hue_.reserve(361);
    for (int hue = 0; hue <= 360; ++hue) by_hue_.push_back(Hct::from(hue, input.chroma(), input.tone()));
    temps_.reserve(362);
    for (const Hct& h : by_hue_) temps_.push_back(rawTemperature(h));
    temps_.push_back(rawTemperature(input_));  // index 361: the input
    std::vector<int> order(362);
    for (int i = 0; i < 362; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) { return temps_[a] < temps_[b]; });
    coldest_ = order.front();
    warmest_ = order.back();
  }

  // Finds the hue whose relative temperature mirrors the input's: an input at 0.2 looks for 0.8.
  // The search runs along the arc between the extremes on which the input does not lie.
  Hct complement() const {
    const double coldestHue = at(coldest_).hue(), coldestTemp = temps_[coldest_];
    const double warmestHue = at(warmest_).hue(), warmestTemp = temps_[warmest_];
    const double range = warmestTemp - coldestTemp;
    const bool coldToWarm = isBetween(input_.hue(), coldestHue, warmestHue);
    const double startHue = coldToWarm ? warmestHue : coldestHue;
    const double endHue = coldToWarm ? coldestHue : warmestHue;
    double smallestError = 1000.0;
    int answer = static_cast<int>(jsRound(input_.hue()));
    const double complementRelativeTemp = 1.0 - relative(361);
    for (double addend = 0.0; addend <= 360.0; addend += 1.0) {
      const double hue = sanitizeDegrees(startHue + addend);
      if (!isBetween(hue, startHue, endHue)) continue;
      const int candidate = static_cast<int>(jsRound(hue));
      const double relativeTemp = (temps_[candidate] - coldestTemp) / range;
      const double error = std::fabs(complementRelativeTemp - relativeTemp);
      if (error < smallestError) {
        smallestError = error;
        answer = candidate;
      }
    }
    return by_hue_[answer];
  }

  // Returns count colours with the input in the middle, spaced by temperature and not by angle.
  // The change of temperature around the circle is split into divisions equal steps, and a hue is
  // noted as each step is completed. For 3 and 6 the result is entry 5, the input, entry 1.
  std::vector<Hct> analogous(int count, int divisions) const {
    const int startHue = static_cast<int>(jsRound(input_.hue()));
    std::vector<int> all = {startHue};
    double lastTemp = relative(startHue);
    double absoluteTotal = 0.0;
    for (int i = 0; i < 360; ++i) {
      const double temp = relative(sanitizeDegreesInt(startHue + i));
      absoluteTotal += std::fabs(temp - lastTemp);
      lastTemp = temp;
    }
    int hueAddend = 1;
    const double tempStep = absoluteTotal / divisions;
    double totalTempDelta = 0.0;
    lastTemp = relative(startHue);
    while (static_cast<int>(all.size()) < divisions) {
      const int hue = sanitizeDegreesInt(startHue + hueAddend);
      const double temp = relative(hue);
      totalTempDelta += std::fabs(temp - lastTemp);
      double desired = all.size() * tempStep;
      bool satisfied = totalTempDelta >= desired;
      int indexAddend = 1;
      // One hue can complete more than one step where the temperature jumps, and is then entered
      // again.
      while (satisfied && static_cast<int>(all.size()) < divisions) {
        all.push_back(hue);
        desired = (all.size() + indexAddend) * tempStep;
        satisfied = totalTempDelta >= desired;
        indexAddend++;
      }
      lastTemp = temp;
      hueAddend++;
      // After a full turn the list is filled up with the last hue, so the loop ends even if
      // rounding leaves the final step just short.
      if (hueAddend > 360) {
        while (static_cast<int>(all.size()) < divisions) all.push_back(hue);
        break;
      }
    }
    std::vector<Hct> answers = {input_};
    const int n = static_cast<int>(all.size());
    const int ccw = (count - 1) / 2;
    for (int i = 1; i < ccw + 1; ++i) {
      // Neighbours on the other side are counted from the end of the list, so -1 becomes 5 when
      // there are six entries. Inserting at the front keeps the input in place between the sides.
      int index = -i;
      while (index < 0) index += n;
      if (index >= n) index %= n;
      answers.insert(answers.begin(), by_hue_[all[index]]);
    }
    const int cw = count - ccw - 1;
    for (int i = 1; i < cw + 1; ++i) {
      int index = i;
      if (index >= n) index %= n;
      answers.push_back(by_hue_[all[index]]);
    }
    return answers;
  }

 private:
  // Temperature from Lab hue and chroma: highest at hue 50, lowest opposite at 230, and stronger
  // with more chroma. A pure grey gives -0.5.
  static double rawTemperature(const Hct& color) {
    const Vec3 lab = labFromArgb(color.toInt());
    const double hue = sanitizeDegrees(std::atan2(lab[2], lab[1]) * 180.0 / kPi);
    const double chroma = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
    return -0.5 + 0.02 * std::pow(chroma, 1.07) * std::cos(sanitizeDegrees(hue - 50.0) * kPi / 180.0);
  }
  // Includes both ends and allows an arc across zero: from 350 to 20 it accepts 355 and 10 but not
  // 200.
  static bool isBetween(double angle, double a, double b) {
    return a < b ? a <= angle && angle <= b : a <= angle || angle <= b;
  }
  const Hct& at(int i) const { return i == 361 ? input_ : by_hue_[i]; }
  double relative(int i) const {
    // Scales temperatures to 0 for the coldest and 1 for the warmest. If all are alike there is no
    // scale, and 0.5 avoids dividing by zero.
    const double range = temps_[warmest_] - temps_[coldest_];
    if (range == 0) return 0.5;
    return (temps_[i] - temps_[coldest_]) / range;
  }

  Hct input_;
  std::vector<Hct> by_hue_;
  std::vector<double> temps_;
  int coldest_ = 0;
  int warmest_ = 0;
};

// Picks out dark, clearly coloured yellow-greens. fixIfDisliked lifts them to tone 70: hue 100,
// chroma 40, tone 50 keeps its hue and gets tone 70.
bool isDisliked(const Hct& h) {
  const double hue = jsRound(h.hue());
  return hue >= 90.0 && hue <= 111.0 && jsRound(h.chroma()) > 16.0 && jsRound(h.tone()) < 65.0;
}
Hct fixIfDisliked(const Hct& h) { return isDisliked(h) ? Hct::from(h.hue(), h.chroma(), 70.0) : h; }

// Adds the rotation of the interval that holds the source hue. In the vibrant table a hue of 50
// lies between 41 and 61, so its secondary rotation is 15 and the result 65. With no matching
// interval the hue comes back unchanged.
double rotatedHue(const Hct& source, const std::array<double, 9>& hues, const std::array<double, 9>& rotations) {
  const double sourceHue = source.hue();
  for (std::size_t i = 0; i + 1 < hues.size(); ++i) {
    if (hues[i] < sourceHue && sourceHue < hues[i + 1]) return sanitizeDegrees(sourceHue + rotations[i]);
  }
  return sourceHue;
}

// ---- the dynamic scheme and its colours ----------------------------------------------
struct DynamicScheme {
  Hct source;
  SchemeVariant variant;
  bool isDark;
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant;
  // Not taken from the seed: makeScheme leaves this field out of its initializer, so every variant
  // has the same error palette.
  TonalPalette error{25.0, 84.0};
};

DynamicScheme makeScheme(quint32 seed, SchemeVariant variant, bool dark) {
  // Alpha is forced to opaque for the measurement, so a seed's transparency does not affect the
  // palettes. schemeFromSeed still reports the seed as it was given.
  const Hct s = Hct::fromInt(seed | 0xFF000000u);
  const double h = s.hue();
  DynamicScheme d{s, variant, dark, {}, {}, {}, {}, {}};
  using V = SchemeVariant;
  switch (variant) {
    case V::tonalSpot:
      d.primary = {h, 36}, d.secondary = {h, 16}, d.tertiary = {sanitizeDegrees(h + 60), 24};
      d.neutral = {h, 6}, d.neutralVariant = {h, 8};
      break;
    case V::neutral:
      d.primary = {h, 12}, d.secondary = {h, 8}, d.tertiary = {h, 16};
      d.neutral = {h, 2}, d.neutralVariant = {h, 2};
      break;
    case V::monochrome:
      d.primary = d.secondary = d.tertiary = d.neutral = d.neutralVariant = {h, 0};
      break;
    case V::vibrant: {
      constexpr std::array<double, 9> hues = {0, 41, 61, 101, 131, 181, 251, 301, 360};
      constexpr std::array<double, 9> sec = {18, 15, 10, 12, 15, 18, 15, 12, 12};
      constexpr std::array<double, 9> ter = {35, 30, 20, 25, 30, 35, 30, 25, 25};
      // A chroma of 200 is more than sRGB can hold. It asks solveToInt for the strongest colour
      // available at each tone.
      d.primary = {h, 200}, d.secondary = {rotatedHue(s, hues, sec), 24}, d.tertiary = {rotatedHue(s, hues, ter), 32};
      d.neutral = {h, 10}, d.neutralVariant = {h, 12};
      break;
    }
    case V::expressive: {
      constexpr std::array<double, 9> hues = {0, 21, 51, 121, 151, 191, 271, 321, 360};
      constexpr std::array<double, 9> sec = {45, 95, 45, 20, 45, 90, 45, 45, 45};
      constexpr std::array<double, 9> ter = {120, 120, 20, 45, 20, 15, 20, 120, 120};
      d.primary = {sanitizeDegrees(h + 240), 40}, d.secondary = {rotatedHue(s, hues, sec), 24};
      d.tertiary = {rotatedHue(s, hues, ter), 32};
      d.neutral = {sanitizeDegrees(h + 15), 8}, d.neutralVariant = {sanitizeDegrees(h + 15), 12};
      break;
    }
    case V::rainbow:
      d.primary = {h, 48}, d.secondary = {h, 16}, d.tertiary = {sanitizeDegrees(h + 60), 24};
      d.neutral = {h, 0}, d.neutralVariant = {h, 0};
      break;
    case V::fruitSalad:
      d.primary = {sanitizeDegrees(h - 50), 48}, d.secondary = {sanitizeDegrees(h - 50), 36}, d.tertiary = {h, 36};
      d.neutral = {h, 10}, d.neutralVariant = {h, 16};
      break;
    case V::content:
    case V::fidelity: {
      const double c = s.chroma();
      // Secondary loses 32 of the chroma but keeps at least half. A source of 80 gives 48; a
      // source of 40 gives 20 and not 8. The two rules meet at 64.
      d.primary = {h, c}, d.secondary = {h, std::max(c - 32.0, c * 0.5)};
      const TemperatureCache temps(s);
      // Content takes the neighbour after the source out of three, the last element; fidelity
      // takes the colour of opposite temperature.
      const Hct third = variant == V::content ? temps.analogous(3, 6)[2] : temps.complement();
      d.tertiary = TonalPalette::fromInt(fixIfDisliked(third).toInt());
      d.neutral = {h, c / 8.0}, d.neutralVariant = {h, c / 8.0 + 4.0};
      break;
    }
  }
  return d;
}

enum class Polarity { nearer, lighter };
struct DeltaPair;

// One role: its palette, its tone before contrast, what it stands on.
struct DynamicColor {
  // Palette and tone are functions because both depend on the scheme. Rules for an entry: a
  // background needs a ratio, a second background needs a first, and both members of a pair need a
  // background and a ratio, since the tone code reads these without checking.
  const TonalPalette& (*palette)(const DynamicScheme&);
  double (*tone)(const DynamicScheme&);
  bool isBackground = false;
  const DynamicColor* (*background)(const DynamicScheme&) = nullptr;
  const DynamicColor* secondBackground = nullptr;
  std::optional<double> ratio = std::nullopt;  // contrast curve at standard contrast
  const DeltaPair* pair = nullptr;
};
struct DeltaPair {
  // Two roles that must stay at least delta tones apart. Nearer and farther refer to the surface's
  // tone; polarity says which role is which, and stayTogether whether both must leave the middle
  // range on the same side.
  const DynamicColor* roleA;
  const DynamicColor* roleB;
  double delta;
  Polarity polarity;
  bool stayTogether;
};

double getTone(const DynamicColor& c, const DynamicScheme& s);

// Works out both tones of a pair and returns the one for self, so either role leads to the same
// result. First each gets its own contrast, then the gap is enforced, then tones from 50 to below
// 60 are moved out of that range.
double pairTone(const DynamicColor& self, const DynamicScheme& s) {
  const DeltaPair& p = *self.pair;
  const double bgTone = getTone(*self.background(s), s);
  // With the lighter polarity roleA is the nearer one on a light surface and roleB on a dark one,
  // which keeps roleA the lighter of the two in both modes.
  const bool aIsNearer = p.polarity == Polarity::nearer || (p.polarity == Polarity::lighter && !s.isDark);
  const DynamicColor& nearer = aIsNearer ? *p.roleA : *p.roleB;
  const DynamicColor& farther = aIsNearer ? *p.roleB : *p.roleA;
  // Compared by address, so self must be the table's own object and not a copy.
  const bool amNearer = &self == &nearer;
  const double dir = s.isDark ? 1 : -1;
  const double nContrast = *nearer.ratio, fContrast = *farther.ratio;
  const double nInitial = nearer.tone(s);
  double nTone = ratioOfTones(bgTone, nInitial) >= nContrast ? nInitial : foregroundTone(bgTone, nContrast);
  const double fInitial = farther.tone(s);
  double fTone = ratioOfTones(bgTone, fInitial) >= fContrast ? fInitial : foregroundTone(bgTone, fContrast);
  // The farther tone moves first. In the dark, 75 and 80 with a gap of 10 become 75 and 85. If
  // that hits the end of the scale, the nearer one gives way: 95 and 100 become 90 and 100.
  if ((fTone - nTone) * dir < p.delta) {
    fTone = clampDouble(0, 100, nTone + p.delta * dir);
    if ((fTone - nTone) * dir < p.delta) nTone = clampDouble(0, 100, fTone - p.delta * dir);
  }
  // A light content scheme from a source of tone 55 has a container at 55 and a primary at 40. The
  // container goes to 49, and the primary to 39 to keep the gap of 10.
  if (50 <= nTone && nTone < 60) {
    if (dir > 0) {
      nTone = 60;
      fTone = std::max(fTone, nTone + p.delta * dir);
    } else {
      nTone = 49;
      fTone = std::min(fTone, nTone + p.delta * dir);
    }
  } else if (50 <= fTone && fTone < 60) {
    // Roles that belong together move to the same side; otherwise the farther tone alone steps to
    // the nearest edge of the range.
    if (p.stayTogether) {
      if (dir > 0) {
        nTone = 60;
        fTone = std::max(fTone, nTone + p.delta * dir);
      } else {
        nTone = 49;
        fTone = std::min(fTone, nTone + p.delta * dir);
      }
    } else {
      fTone = dir > 0 ? 60 : 49;
    }
  }
  return amNearer ? nTone : fTone;
}

// Resolves a role's final tone, calling itself for the background first. This ends because the
// surfaces at the bottom have no background. The role's own tone is kept if it meets the ratio and
// replaced by foregroundTone if not.
double getTone(const DynamicColor& c, const DynamicScheme& s) {
  if (c.pair) return pairTone(c, s);
  double answer = c.tone(s);
  if (!c.background) return answer;
  const double bgTone = getTone(*c.background(s), s);
  const double desired = *c.ratio;
  if (ratioOfTones(bgTone, answer) < desired) answer = foregroundTone(bgTone, desired);
  if (c.isBackground && 50 <= answer && answer < 60) answer = ratioOfTones(49, bgTone) >= desired ? 49 : 60;
  // Text that stands on two fills must clear both. In a standard light scheme tone 30 against 80
  // and 90 passes 4.5, the harder case being about 5.5, and is kept.
  if (c.secondBackground) {
    const double t1 = bgTone, t2 = getTone(*c.secondBackground, s);
    const double upper = std::max(t1, t2), lower = std::min(t1, t2);
    if (ratioOfTones(upper, answer) >= desired && ratioOfTones(lower, answer) >= desired) return answer;
    // A light answer must clear the lighter background and a dark one the darker background;
    // clearing the harder one clears the other. -1 marks a side that is out of reach.
    const double lightOption = lighter(upper, desired);
    const double darkOption = darker(lower, desired);
    int available = (lightOption != -1) + (darkOption != -1);
    if (tonePrefersLightForeground(t1) || tonePrefersLightForeground(t2)) return lightOption < 0 ? 100 : lightOption;
    if (available == 1) return lightOption != -1 ? lightOption : darkOption;
    return darkOption < 0 ? 0 : darkOption;
  }
  return answer;
}

bool isFidelity(const DynamicScheme& s) {
  return s.variant == SchemeVariant::fidelity || s.variant == SchemeVariant::content;
}
bool isMono(const DynamicScheme& s) { return s.variant == SchemeVariant::monochrome; }

// Steps the tone by 1 until the palette can show the wanted chroma, and returns the last tone
// tried. It stops within 0.4 of the goal, or as soon as chroma drops below its peak, since going
// on would lead further away.
double findDesiredChromaByTone(double hue, double chroma, double tone, bool byDecreasingTone) {
  double answer = tone;
  Hct closest = Hct::from(hue, chroma, tone);
  if (closest.chroma() < chroma) {
    double peak = closest.chroma();
    while (closest.chroma() < chroma) {
      answer += byDecreasingTone ? -1.0 : 1.0;
      const Hct potential = Hct::from(hue, chroma, answer);
      if (peak > potential.chroma()) break;
      if (std::fabs(potential.chroma() - chroma) < 0.4) break;
      if (std::fabs(potential.chroma() - chroma) < std::fabs(closest.chroma() - chroma)) closest = potential;
      peak = std::max(peak, potential.chroma());
    }
  }
  return answer;
}

const TonalPalette& pPrimary(const DynamicScheme& s) { return s.primary; }
const TonalPalette& pSecondary(const DynamicScheme& s) { return s.secondary; }
const TonalPalette& pTertiary(const DynamicScheme& s) { return s.tertiary; }
const TonalPalette& pNeutral(const DynamicScheme& s) { return s.neutral; }
const TonalPalette& pNeutralVariant(const DynamicScheme& s) { return s.neutralVariant; }
const TonalPalette& pError(const DynamicScheme& s) { return s.error; }

// Each tone is a lambda without captures, so it converts to the plain function pointer of
// DynamicColor. The expression may use s and d, where d is true for dark.
#define KV_TONE(expr) [](const DynamicScheme& s) -> double { const bool d = s.isDark; (void)d; return (expr); }

// Declared early because the function below needs their addresses before they are defined.
extern const DynamicColor surfaceDim, surfaceBright, inverseSurface;
// The surface that leaves a foreground the least contrast: the lightest in the dark, tone 24, and
// the darkest in the light, tone 87. A role that passes here also passes on the other surfaces,
// which run from 4 to 24 and from 87 to 100.
const DynamicColor* highestSurface(const DynamicScheme& s) { return s.isDark ? &surfaceBright : &surfaceDim; }
const DynamicColor* onInverseSurface(const DynamicScheme&) { return &inverseSurface; }

// Surfaces take their tone straight from the table, with no background or pair, so getTone stops
// at them.
const DynamicColor surface{pNeutral, KV_TONE(d ? 6 : 98), true};
const DynamicColor surfaceDim{pNeutral, KV_TONE(d ? 6 : 87), true};
const DynamicColor surfaceBright{pNeutral, KV_TONE(d ? 24 : 98), true};
const DynamicColor surfaceContainerLowest{pNeutral, KV_TONE(d ? 4 : 100), true};
const DynamicColor surfaceContainerLow{pNeutral, KV_TONE(d ? 10 : 96), true};
const DynamicColor surfaceContainer{pNeutral, KV_TONE(d ? 12 : 94), true};
const DynamicColor surfaceContainerHigh{pNeutral, KV_TONE(d ? 17 : 92), true};
const DynamicColor surfaceContainerHighest{pNeutral, KV_TONE(d ? 22 : 90), true};
// In the light, tone 10 on 87 has a contrast of about 12.2 and stays, well above the 7 asked for.
const DynamicColor onSurface{pNeutral, KV_TONE(d ? 90 : 10), false, highestSurface, nullptr, 7};
const DynamicColor onSurfaceVariant{pNeutralVariant, KV_TONE(d ? 80 : 30), false, highestSurface, nullptr, 4.5};
const DynamicColor inverseSurface{pNeutral, KV_TONE(d ? 90 : 20)};
const DynamicColor inverseOnSurface{pNeutral, KV_TONE(d ? 20 : 95), false, onInverseSurface, nullptr, 7};
const DynamicColor outline{pNeutralVariant, KV_TONE(d ? 60 : 50), false, highestSurface, nullptr, 3};
const DynamicColor outlineVariant{pNeutralVariant, KV_TONE(d ? 30 : 80), false, highestSurface, nullptr, 1};
const DynamicColor shadow{pNeutral, KV_TONE(0)};
const DynamicColor scrim{pNeutral, KV_TONE(0)};
const DynamicColor surfaceTint{pPrimary, KV_TONE(d ? 80 : 40), true};

// Pairs and roles point at each other, so the roles are declared before the pairs. Only addresses
// are taken here; the tones are computed when a scheme is built, so the order of initialization
// does not matter.
extern const DynamicColor primary, primaryContainer, secondary, secondaryContainer, tertiary, tertiaryContainer,
    error, errorContainer, primaryFixed, primaryFixedDim, secondaryFixed, secondaryFixedDim, tertiaryFixed,
    tertiaryFixedDim;
// The container comes first and is therefore the nearer role: close to the surface in tone, while
// the main colour stands out from it.
const DeltaPair primaryPair{&primaryContainer, &primary, 10, Polarity::nearer, false};
const DeltaPair secondaryPair{&secondaryContainer, &secondary, 10, Polarity::nearer, false};
const DeltaPair tertiaryPair{&tertiaryContainer, &tertiary, 10, Polarity::nearer, false};
const DeltaPair errorPair{&errorContainer, &error, 10, Polarity::nearer, false};
const DeltaPair primaryFixedPair{&primaryFixed, &primaryFixedDim, 10, Polarity::lighter, true};
const DeltaPair secondaryFixedPair{&secondaryFixed, &secondaryFixedDim, 10, Polarity::lighter, true};
const DeltaPair tertiaryFixedPair{&tertiaryFixed, &tertiaryFixedDim, 10, Polarity::lighter, true};

// Turns a role into a background function at compile time, so that on<primary> can stand in the
// table where highestSurface does.
template <const DynamicColor& C>
const DynamicColor* on(const DynamicScheme&) {
  return &C;
}

const DynamicColor primary{pPrimary, KV_TONE(isMono(s) ? (d ? 100 : 0) : (d ? 80 : 40)), true, highestSurface,
                           nullptr, 4.5, &primaryPair};
// The ratio is a goal: in a standard light scheme white on tone 40 reaches about 6.5 and not 7. No
// tone does better, as black gives 3.3, so foregroundTone returns 100 again.
const DynamicColor onPrimary{pPrimary, KV_TONE(isMono(s) ? (d ? 10 : 90) : (d ? 20 : 100)), false, on<primary>,
                             nullptr, 7};
// Content and fidelity show the source colour at its own tone here, so the container can have any
// tone and relies on the pair code to keep it clear of primary.
const DynamicColor primaryContainer{
    pPrimary, KV_TONE(isFidelity(s) ? s.source.tone() : isMono(s) ? (d ? 85 : 25) : (d ? 30 : 90)), true,
    highestSurface, nullptr, 1, &primaryPair};
const DynamicColor onPrimaryContainer{
    pPrimary,
    KV_TONE(isFidelity(s) ? foregroundTone(primaryContainer.tone(s), 4.5) : isMono(s) ? (d ? 0 : 100) : (d ? 90 : 30)),
    false, on<primaryContainer>, nullptr, 4.5};
const DynamicColor inversePrimary{pPrimary, KV_TONE(d ? 40 : 80), false, onInverseSurface, nullptr, 4.5};

const DynamicColor secondary{pSecondary, KV_TONE(d ? 80 : 40), true, highestSurface, nullptr, 4.5, &secondaryPair};
const DynamicColor onSecondary{pSecondary, KV_TONE(isMono(s) ? (d ? 10 : 100) : (d ? 20 : 100)), false,
                               on<secondary>, nullptr, 7};
// For content and fidelity the usual tone may not be able to show the palette's chroma, so the
// search starts at 30 going up in the dark, or at 90 going down in the light.
const DynamicColor secondaryContainer{
    pSecondary, KV_TONE(isMono(s) ? (d ? 30 : 85)
                        : !isFidelity(s)
                            ? (d ? 30 : 90)
                            : findDesiredChromaByTone(s.secondary.hue(), s.secondary.chroma(), d ? 30 : 90, !d)),
    true, highestSurface, nullptr, 1, &secondaryPair};
const DynamicColor onSecondaryContainer{
    pSecondary,
    KV_TONE(isMono(s) ? (d ? 90 : 10) : !isFidelity(s) ? (d ? 90 : 30) : foregroundTone(secondaryContainer.tone(s), 4.5)),
    false, on<secondaryContainer>, nullptr, 4.5};

const DynamicColor tertiary{pTertiary, KV_TONE(isMono(s) ? (d ? 90 : 25) : (d ? 80 : 40)), true, highestSurface,
                            nullptr, 4.5, &tertiaryPair};
const DynamicColor onTertiary{pTertiary, KV_TONE(isMono(s) ? (d ? 10 : 90) : (d ? 20 : 100)), false, on<tertiary>,
                              nullptr, 7};
// For content and fidelity the tertiary colour at the source's tone is built and measured, so that
// a disliked yellow-green is raised to tone 70.
const DynamicColor tertiaryContainer{
    pTertiary, KV_TONE(isMono(s) ? (d ? 60 : 49)
                       : !isFidelity(s) ? (d ? 30 : 90)
                                        : fixIfDisliked(Hct::fromInt(s.tertiary.tone(s.source.tone()))).tone()),
    true, highestSurface, nullptr, 1, &tertiaryPair};
const DynamicColor onTertiaryContainer{
    pTertiary,
    KV_TONE(isMono(s) ? (d ? 0 : 100) : !isFidelity(s) ? (d ? 90 : 30) : foregroundTone(tertiaryContainer.tone(s), 4.5)),
    false, on<tertiaryContainer>, nullptr, 4.5};

const DynamicColor error{pError, KV_TONE(d ? 80 : 40), true, highestSurface, nullptr, 4.5, &errorPair};
const DynamicColor onError{pError, KV_TONE(d ? 20 : 100), false, on<error>, nullptr, 7};
const DynamicColor errorContainer{pError, KV_TONE(d ? 30 : 90), true, highestSurface, nullptr, 1, &errorPair};
const DynamicColor onErrorContainer{pError, KV_TONE(isMono(s) ? (d ? 90 : 10) : (d ? 90 : 30)), false,
                                    on<errorContainer>, nullptr, 4.5};

const DynamicColor primaryFixed{pPrimary, KV_TONE(isMono(s) ? 40 : 90), true, highestSurface, nullptr, 1,
                                &primaryFixedPair};
const DynamicColor primaryFixedDim{pPrimary, KV_TONE(isMono(s) ? 30 : 80), true, highestSurface, nullptr, 1,
                                   &primaryFixedPair};
// The fixed roles keep the same starting tones in light and dark. Their text is tested first
// against the dim fill and then against the brighter one, so it can be placed on either.
const DynamicColor onPrimaryFixed{pPrimary, KV_TONE(isMono(s) ? 100 : 10), false, on<primaryFixedDim>,
                                  &primaryFixed, 7};
const DynamicColor onPrimaryFixedVariant{pPrimary, KV_TONE(isMono(s) ? 90 : 30), false, on<primaryFixedDim>,
                                         &primaryFixed, 4.5};
const DynamicColor secondaryFixed{pSecondary, KV_TONE(isMono(s) ? 80 : 90), true, highestSurface, nullptr, 1,
                                  &secondaryFixedPair};
const DynamicColor secondaryFixedDim{pSecondary, KV_TONE(isMono(s) ? 70 : 80), true, highestSurface, nullptr, 1,
                                     &secondaryFixedPair};
const DynamicColor onSecondaryFixed{pSecondary, KV_TONE(10), false, on<secondaryFixedDim>, &secondaryFixed, 7};
const DynamicColor onSecondaryFixedVariant{pSecondary, KV_TONE(isMono(s) ? 25 : 30), false, on<secondaryFixedDim>,
                                           &secondaryFixed, 4.5};
const DynamicColor tertiaryFixed{pTertiary, KV_TONE(isMono(s) ? 40 : 90), true, highestSurface, nullptr, 1,
                                 &tertiaryFixedPair};
const DynamicColor tertiaryFixedDim{pTertiary, KV_TONE(isMono(s) ? 30 : 80), true, highestSurface, nullptr, 1,
                                    &tertiaryFixedPair};
const DynamicColor onTertiaryFixed{pTertiary, KV_TONE(isMono(s) ? 100 : 10), false, on<tertiaryFixedDim>,
                                   &tertiaryFixed, 7};
const DynamicColor onTertiaryFixedVariant{pTertiary, KV_TONE(isMono(s) ? 90 : 30), false, on<tertiaryFixedDim>,
                                          &tertiaryFixed, 4.5};

#undef KV_TONE

// In the order of Role.
const std::array<const DynamicColor*, kRoleCount> kColors = {
    &primary, &onPrimary, &primaryContainer, &onPrimaryContainer, &primaryFixed, &primaryFixedDim,
    &onPrimaryFixed, &onPrimaryFixedVariant, &secondary, &onSecondary, &secondaryContainer,
    &onSecondaryContainer, &secondaryFixed, &secondaryFixedDim, &onSecondaryFixed, &onSecondaryFixedVariant,
    &tertiary, &onTertiary, &tertiaryContainer, &onTertiaryContainer, &tertiaryFixed, &tertiaryFixedDim,
    &onTertiaryFixed, &onTertiaryFixedVariant, &error, &onError, &errorContainer, &onErrorContainer,
    &surface, &onSurface, &surfaceDim, &surfaceBright, &surfaceContainerLowest, &surfaceContainerLow,
    &surfaceContainer, &surfaceContainerHigh, &surfaceContainerHighest, &onSurfaceVariant, &outline,
    &outlineVariant, &shadow, &scrim, &inverseSurface, &inverseOnSurface, &inversePrimary, &surfaceTint,
};

}  // namespace

// Tone first, colour second: in a light tonalSpot scheme primary starts at 40, has a contrast of
// about 4.6 on the surface of tone 87, keeps its tone, and is then solved from the seed's hue with
// chroma 36.
Scheme schemeFromSeed(quint32 seed, SchemeVariant variant, Brightness brightness) {
  const DynamicScheme s = makeScheme(seed, variant, brightness == Brightness::dark);
  Scheme out{seed, variant, brightness, {}};
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    // The position in kColors is the index in the result, so a role added or moved in the enum
    // needs the same change in that table.
    const DynamicColor& c = *kColors[i];
    out.colors[i] = c.palette(s).tone(getTone(c, s));
  }
  return out;
}

}  // namespace kalvento::color
