# Writes OUTPUT, a C++ file holding the pages of PAGES_DIR as byte arrays, one std::string_view
# per page (declared in web_server/compiled_pages.h). Run at build time whenever a page changes.
set(pages
  "account.html=kAccountPage"
  "account.js=kAccountScript"
  "account.css=kAccountStyle"
  "appearance.js=kAppearanceScript"
  "appearance.css=kAppearanceStyle")
set(text "// Made at build time from web_server/pages/: edit those files, not this one.\n")
string(APPEND text "#include \"apps/server/gateway/web_server/compiled_pages.h\"\n\n")
string(APPEND text "namespace gateway::web_server::pages {\n")
foreach(page IN LISTS pages)
  string(REPLACE "=" ";" parts "${page}")
  list(GET parts 0 file)
  list(GET parts 1 name)
  file(READ "${PAGES_DIR}/${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A final zero keeps the array valid for an empty page; it is not part of the text.
  string(APPEND text "namespace {\nconst unsigned char ${name}Bytes[] = {${bytes}0};\n}\n")
  string(APPEND text "const std::string_view ${name}(reinterpret_cast<const char *>(${name}Bytes),\n")
  string(APPEND text "                            sizeof ${name}Bytes - 1);\n")
endforeach()
string(APPEND text "} // namespace gateway::web_server::pages\n")
file(WRITE "${OUTPUT}.new" "${text}")
# Replaced only when it changed, so an unchanged page compiles nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
