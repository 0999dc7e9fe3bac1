#include "bytetext.h"

namespace quorbel::cli {

wxMBConv& byteText() {
    static wxMBConvUTF8 conversion(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    return conversion;
}

std::string bytesOf(const wxString& text) {
    const wxCharBuffer bytes = text.mb_str(byteText());
    return std::string(bytes.data(), bytes.length());
}

}  // namespace quorbel::cli
