#!/usr/bin/python3
"""Writes catalogue_text.cpp from mcp_tools_list.json, so the catalogue is
compiled into the program as text. Run after editing the JSON."""
import pathlib

here = pathlib.Path(__file__).resolve().parent
text = (here / "mcp_tools_list.json").read_text(encoding="utf-8")
assert ')json"' not in text
(here / "catalogue_text.cpp").write_text(
    "// The tool catalogue as compiled into the program. Generated from\n"
    "// mcp_tools_list.json beside it by embed_catalogue.py (a test checks the two agree).\n"
    '#include "mcp_tools/catalogue.hpp"\n\nnamespace mcp_tools {\n\n'
    "std::string_view tools_list_text() {\n"
    '  static constexpr std::string_view kText = R"json(' + text + ')json";\n'
    "  return kText;\n}\n\n}  // namespace mcp_tools\n",
    encoding="utf-8")
