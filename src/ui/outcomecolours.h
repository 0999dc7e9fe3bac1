// Colours for the log's outcome lines that stay readable on whatever
// background the theme gives the log, light or dark.
#pragma once

#include <wx/colour.h>

namespace quorbel::ui {

// The contrast WCAG 2 asks of normal text (success criterion 1.4.3, level AA).
inline constexpr double kMinimumContrast = 4.5;

// WCAG 2's contrast ratio of two opaque colours: from 1 (the same
// luminance) to 21 (black on white).
[[nodiscard]] double contrastRatio(const wxColour& first, const wxColour& second);

// `base` if it reaches kMinimumContrast on `background`; otherwise `base`
// mixed with white (on a dark background) or black (on a light one) just
// far enough to reach it, which keeps its hue. Every background allows it:
// white or black reaches at least 4.58:1 on any colour.
[[nodiscard]] wxColour readableOn(const wxColour& base, const wxColour& background);

}  // namespace quorbel::ui
