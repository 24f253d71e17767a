// Camera-like test scenes: a static textured background with moving objects,
// so that consecutive frames share most tiles and differ where objects move.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zovik_synth.h"

namespace zovik {
namespace {

// Computes a picture from the scene settings and the frame number alone: nothing is kept between
// calls, and the random-looking values come from hashing coordinates, indices and the seed.
// renderScene first settles the background seed and the light gain, then places the objects
// through objectAt. Each pixel then starts as background, is replaced by the objects covering it,
// and gets gain and noise before it is clamped to bytes. Frames can therefore be rendered in any
// order.
std::uint32_t hash32(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    // The calls are nested, so the order of the arguments matters: swapping two of them gives
    // another value.
    return hash32(a * 0x9E3779B1U ^ hash32(b * 0x85EBCA77U ^ hash32(c)));
}

unsigned char clampByte(double v)
{
    // Clamping before rounding keeps the cast in range: 300.2 becomes 255 and -4 becomes 0.
    return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Value noise: random levels on an 8-pixel lattice, bilinearly blended, so
// the texture has detail at block scale without being pure noise (which
// would make every frame enormous).
double latticeNoise(int x, int y, std::uint32_t seed)
{
    const int cell = 8;
    const int cx = x / cell, cy = y / cell;
    // For x = 13, cx is 1 and fx is 5/8, so lattice column 2 weighs 0.625 and column 1 0.375.
    // Coordinates must not be negative, because % would then give negative weights.
    const double fx = (x % cell) / double(cell), fy = (y % cell) / double(cell);
    auto at = [&](int i, int j) { return (hash3(cx + i, cy + j, seed) & 0xFF) / 255.0; };
    const double top = at(0, 0) * (1 - fx) + at(1, 0) * fx;
    const double bottom = at(0, 1) * (1 - fx) + at(1, 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

struct Rgb {
    double r, g, b;
};

Rgb background(int x, int y, std::uint32_t seed)
{
    const double phase = (seed % 97) * 0.1;
    const double wave = std::sin(x * 0.045 + phase) * std::cos(y * 0.031 - phase);
    const double grain = latticeNoise(x, y, seed) - 0.5;
    // grain lies in -0.5..0.5, so base stays within 35..185.
    const double base = 110 + 45 * wave + 60 * grain;
    // A tint that drifts across the picture, like uneven light on a wall.
    return {base + 30 * std::sin(y * 0.01 + phase), base + 10 * grain, base - 25 * std::cos(x * 0.008)};
}

struct Object {
    double x, y, radius;
    Rgb colour;
    bool square;
};

// Objects move in straight lines and bounce off the picture's edges.
Object objectAt(const SceneConfig& scene, int index, int frame)
{
    const std::uint32_t h = hash3(index, 0xB0B, scene.seed);
    // The factor runs from 0.08 to 0.18, so a 320x240 picture gets radii of 19.2 to 43.2 pixels.
    const double radius = std::max(6.0, std::min(scene.width, scene.height) * (0.08 + (h & 0xF) / 150.0));
    // The floor of 1 keeps fmod's divisor above zero when the object is as large as the picture.
    const double spanX = std::max(1.0, scene.width - 2 * radius);
    const double spanY = std::max(1.0, scene.height - 2 * radius);
    const double vx = scene.speed * (1 + (h >> 4 & 3)) * ((h >> 6 & 1) ? 1 : -1);
    const double vy = scene.speed * (h >> 7 & 3) * ((h >> 9 & 1) ? 1 : -1) * 0.5;
    auto bounce = [](double p, double span) {
        // Folds a position into 0..span with a period of 2 * span: with a span of 100, 130 comes
        // back as 70.
        const double m = std::fmod(std::fabs(p), 2 * span);
        return m < span ? m : 2 * span - m;
    };
    Object o;
    o.radius = radius;
    o.x = radius + bounce((h >> 10 & 0xFF) / 255.0 * spanX + vx * frame, spanX);
    o.y = radius + bounce((h >> 18 & 0xFF) / 255.0 * spanY + vy * frame, spanY);
    o.colour = {double(40 + (h >> 3 & 0xBF)), double(40 + (h >> 11 & 0xBF)), double(40 + (h >> 19 & 0xBF))};
    o.square = (h >> 27 & 1) != 0;
    return o;
}

bool covers(const Object& o, int x, int y)
{
    const double dx = x - o.x, dy = y - o.y;
    if (o.square)
        return std::fabs(dx) <= o.radius && std::fabs(dy) <= o.radius;
    return dx * dx + dy * dy <= o.radius * o.radius;
}

}  // namespace

Picture renderScene(const SceneConfig& scene, int frame)
{
    Picture picture;
    picture.width = scene.width;
    picture.height = scene.height;
    picture.rgb.resize(static_cast<std::size_t>(scene.width) * scene.height * 3);

    const bool cut = scene.sceneCutFrame >= 0 && frame >= scene.sceneCutFrame;
    // Objects and noise keep using scene.seed, so a cut replaces the background and nothing else.
    const std::uint32_t backgroundSeed = cut ? hash32(scene.seed + 0x5CE7E) : scene.seed;
    const double gain = scene.lightingChangeFrame >= 0 && frame >= scene.lightingChangeFrame ? 1.3 : 1.0;

    std::vector<Object> objects;
    for (int i = 0; i < scene.objects; ++i)
        objects.push_back(objectAt(scene, i, frame));

    for (int y = 0; y < scene.height; ++y) {
        for (int x = 0; x < scene.width; ++x) {
            Rgb c = background(x, y, backgroundSeed);
            // Later objects overwrite earlier ones, so the highest index ends up on top.
            for (const Object& o : objects) {
                if (covers(o, x, y)) {
                    // A stripe pattern so moving objects carry AC energy too.
                    const double stripe = ((x + y) / 4) % 2 ? 20 : -20;
                    c = {o.colour.r + stripe, o.colour.g + stripe, o.colour.b - stripe};
                }
            }
            double n = 0;
            if (scene.noise > 0 && y < scene.noiseShare * scene.height) {
                const std::uint32_t h = hash3(x + 7919 * y, frame, scene.seed ^ 0xA015E);
                // With noise = 3, h % 7 gives 0..6 and n runs from -3 to 3. The same n goes to the
                // three channels.
                n = static_cast<int>(h % (2 * scene.noise + 1)) - scene.noise;
            }
            unsigned char* p = &picture.rgb[(static_cast<std::size_t>(y) * scene.width + x) * 3];
            p[0] = clampByte(c.r * gain + n);
            p[1] = clampByte(c.g * gain + n);
            p[2] = clampByte(c.b * gain + n);
        }
    }
    return picture;
}

}  // namespace zovik
