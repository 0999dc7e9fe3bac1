#include "outcomecolours.h"

#include <algorithm>
#include <cmath>

namespace quorbel::ui {

namespace {

// Relative luminance of an sRGB colour (WCAG 2, "relative luminance").
double luminance(const wxColour& colour) {
    const auto linear = [](unsigned char channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.Red()) + 0.7152 * linear(colour.Green()) + 0.0722 * linear(colour.Blue());
}

unsigned char mixChannel(unsigned char from, unsigned char to, double share) {
    return static_cast<unsigned char>(std::lround(from + (to - from) * share));
}

}  // namespace

double contrastRatio(const wxColour& first, const wxColour& second) {
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

wxColour readableOn(const wxColour& base, const wxColour& background) {
    if (contrastRatio(base, background) >= kMinimumContrast) return base;
    const wxColour white(255, 255, 255);
    const wxColour black(0, 0, 0);
    const wxColour& end = contrastRatio(white, background) >= contrastRatio(black, background) ? white : black;
    // In small steps from the base colour: the first that reads well is the
    // closest to it. The contrast need not grow at every step (a colour
    // darker than a dark background first comes closer to it), but the end
    // colour always reaches the minimum.
    constexpr int kSteps = 256;
    for (int step = 1; step < kSteps; ++step) {
        const double share = static_cast<double>(step) / kSteps;
        const wxColour mixed(mixChannel(base.Red(), end.Red(), share), mixChannel(base.Green(), end.Green(), share),
                             mixChannel(base.Blue(), end.Blue(), share));
        if (contrastRatio(mixed, background) >= kMinimumContrast) return mixed;
    }
    return end;
}

}  // namespace quorbel::ui
