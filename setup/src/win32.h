// UTF-8 <-> UTF-16 for the Win32 layer and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The NUL-terminated UTF-16 form of `text`; none when the text itself holds a NUL.
std::optional<std::wstring> w(std::string_view text);
std::string utf8(std::wstring_view text);

}  // namespace tw
