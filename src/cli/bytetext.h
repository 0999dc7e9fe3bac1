#pragma once
// Text between the command line and the kernel: file names, arguments and
// messages that quote them are bytes, whatever the locale says.
#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

namespace quorbel::cli {

// UTF-8, with every byte that is not UTF-8 carried through a private
// character and back, so a name reaches the file system (and the terminal)
// exactly as given.
[[nodiscard]] wxMBConv& byteText();

// `text` as the bytes to write to a terminal or a file.
[[nodiscard]] std::string bytesOf(const wxString& text);

}  // namespace quorbel::cli
