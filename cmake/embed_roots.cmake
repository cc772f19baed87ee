# Generates a source file that carries the built-in HTTPS root certificates: every certificate of
# Debian's Mozilla list, plus those of VELLUMTIDE_EXTRA_ROOTS when a test build names that file.
function(vellumtide_embed_roots out)
  file(GLOB certs /usr/share/ca-certificates/mozilla/*.crt)
  list(SORT certs)
  if(NOT certs)
    message(FATAL_ERROR "no certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
  endif()
  if(VELLUMTIDE_EXTRA_ROOTS)
    list(APPEND certs ${VELLUMTIDE_EXTRA_ROOTS})
  endif()
  set(pem "")
  foreach(c ${certs})
    file(READ ${c} text)
    string(APPEND pem "${text}\n")
  endforeach()
  list(LENGTH certs count)
  # A raw string literal keeps the PEM text byte for byte; PEM never holds the delimiter.
  file(WRITE ${out}.tmp
    "// Generated at configure time from the Mozilla root list; do not edit.\n"
    "#include <string_view>\n"
    "namespace vellumtide::translator {\n"
    "extern const std::string_view kBuiltinRootsPem;\n"
    "extern const int kBuiltinRootsFileCount;\n"
    "const std::string_view kBuiltinRootsPem = R\"vtroots(${pem})vtroots\";\n"
    "const int kBuiltinRootsFileCount = ${count};\n"
    "}  // namespace vellumtide::translator\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${certs})
endfunction()
