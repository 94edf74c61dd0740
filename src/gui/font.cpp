// The embedded glyph source and the font set-up. The TTF file named by BM_ARROW_FONT_FILE at build
// time (DejaVu Sans from Debian's fonts-dejavu-core) is copied into the program's read-only data by
// the assembler, so the window never depends on what fonts a player's system has.
#include "gui/font.hpp"

#include <imgui.h>

#ifndef BM_ARROW_FONT_FILE
#error "BM_ARROW_FONT_FILE must name the TTF file that provides the arrow glyph"
#endif

// clang-format off
asm(".pushsection .rodata.bm_arrow_font, \"a\"\n"
    ".balign 16\n"
    "bm_arrow_font_begin:\n"
    ".incbin \"" BM_ARROW_FONT_FILE "\"\n"
    "bm_arrow_font_end:\n"
    ".popsection\n");
// clang-format on
extern "C" const unsigned char bm_arrow_font_begin[];
extern "C" const unsigned char bm_arrow_font_end[];

namespace bm::gui {
namespace {

constexpr float kDefaultFontPixels = 13.0f;  // the toolkit's default font at scale 1
// Only this range is rasterised from the embedded font; everything else stays the default font.
constexpr ImWchar kArrowRange[] = {ImWchar(kArrowCharacter), ImWchar(kArrowCharacter), 0};

}  // namespace

void load_fonts(float scale) {
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  fonts.Clear();
  ImFontConfig base;
  // What the toolkit uses for its default font when given no configuration: crisp, unsmoothed.
  base.OversampleH = base.OversampleV = 1;
  base.PixelSnapH = true;
  base.SizePixels = kDefaultFontPixels * scale;
  fonts.AddFontDefault(&base);
  ImFontConfig arrow;
  arrow.MergeMode = true;
  // The bytes are the program's own read-only data, which the atlas must not free.
  arrow.FontDataOwnedByAtlas = false;
  int size = int(bm_arrow_font_end - bm_arrow_font_begin);
  fonts.AddFontFromMemoryTTF(const_cast<unsigned char*>(bm_arrow_font_begin), size,
                             kDefaultFontPixels * scale, &arrow, kArrowRange);
}

}  // namespace bm::gui
