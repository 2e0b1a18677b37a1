#include "remote/page.hpp"

#include "framework/config.hpp"

// Generated from the folder holding phone.html and logo.svg (stored as they are, not compressed).
const framework::AssetTable& qb_remote_documents();

namespace quillbarrow_lib::remote {

namespace {
std::string_view document(std::string_view path) {
  const framework::Asset* asset = qb_remote_documents().find(path);
  if (!asset) return {};
  return {reinterpret_cast<const char*>(asset->data), asset->size};
}
}  // namespace

std::string_view phone_page() {
  static const std::string_view page = document("/phone.html");
  return page;
}

std::string_view logo_svg() {
  static const std::string_view logo = document("/logo.svg");
  return logo;
}

}  // namespace quillbarrow_lib::remote
