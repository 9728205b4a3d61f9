#pragma once
// A small application context for shells built in tests: the window "main", the link scheme and
// the page's grant, no embedded page.

#include <string>

#include "platform/shell.h"

namespace quorvel::test {

inline platform::AppContext test_context(std::string version) {
  platform::AppContext context;
  context.product_name = "Q";
  context.identifier = "id";
  context.version = std::move(version);
  context.windows.push_back({.label = "main"});
  context.link_schemes = {"quorvel"};
  context.grant = ui::PageGrant::for_page();
  return context;
}

}  // namespace quorvel::test
