#pragma once
// The phone page and its logo, embedded at build time from phone.html and logo.svg and served unchanged.
#include <string_view>

namespace quillbarrow_lib::remote {

std::string_view phone_page();
std::string_view logo_svg();

}  // namespace quillbarrow_lib::remote
