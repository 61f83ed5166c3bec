// UTF-8 checks for texts an operator types and for texts written out as
// JSON, which must be valid UTF-8 to be read at all.
#pragma once
#include <string>
#include <string_view>

namespace quorvex {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// sequence cut short, no overlong form, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
// `text` with every byte that does not belong to a well-formed sequence
// replaced by U+FFFD, so that a field stored before its input was checked
// still reads as text; valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace quorvex
