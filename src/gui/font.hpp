// The window's font: the toolkit's default font at the window's scale, with the one character it
// lacks and the worker's status needs ("→" in "Updating 0.0.0 → 1.0.0") merged in from DejaVu Sans,
// which is built into the program (no font file is looked up when it runs).
//
//   ImGui::CreateContext();
//   load_fonts(2.0f);   // a 26-pixel default font, arrow included
#pragma once

namespace bm::gui {

// The arrow of the status line.
inline constexpr unsigned kArrowCharacter = 0x2192;

// Replaces the current ImGui context's fonts: the default font at `scale` times its 13-pixel size,
// with the arrow merged in at the same size.
void load_fonts(float scale);

}  // namespace bm::gui
