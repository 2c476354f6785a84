/*
 * Keeps the format table as compile-time constants and finds a row by scanning it. Small builder
 * functions fill the rows, one per kind of format, so that an entry states only what sets it apart
 * from its kind.
 */
#include "vault/formats.hpp"

#include <array>

namespace vault {

namespace {

using enum Extractor;

// The three flags are positional: code, stub_when_empty, audio_only. Swapping two still compiles,
// so keep the builders in step with the struct's field order.
constexpr FileFormat code(std::string_view ext) { return {ext, plain_text, true, false, false, "source_code"}; }
// Without a type the row leaves it empty, as for "json"; "md" passes "text".
constexpr FileFormat text(std::string_view ext, std::string_view type = "") {
  return {ext, plain_text, false, false, false, type};
}
// `stub` has no default, so each row must decide whether an empty extraction still gets a stub.
constexpr FileFormat document(std::string_view ext, Extractor how, bool stub, std::string_view type = "") {
  return {ext, how, false, stub, false, type};
}
// Audio and video share one extractor and differ only in the audio_only flag.
constexpr FileFormat audio(std::string_view ext) { return {ext, media, false, false, true, ""}; }
constexpr FileFormat video(std::string_view ext) { return {ext, media, false, false, false, ""}; }

// The array's size follows from the rows. Extensions must be lower-case and without a dot, because
// the lookup compares them exactly, and a duplicate row would never be reached.
constexpr auto kFormats = std::to_array<FileFormat>({
    // Source code and configuration (47).
    code("rs"), code("py"), code("pyi"), code("js"), code("jsx"), code("mjs"), code("cjs"), code("ts"),
    code("tsx"), code("go"), code("java"), code("kt"), code("kts"), code("c"), code("h"), code("cpp"),
    code("cc"), code("cxx"), code("hpp"), code("hxx"), code("cs"), code("rb"), code("php"), code("swift"),
    code("sh"), code("bash"), code("zsh"), code("ps1"), code("psm1"), code("sql"), code("lua"), code("r"),
    code("scala"), code("pl"), code("pm"), code("vue"), code("svelte"), code("dart"), code("groovy"),
    code("tf"), code("proto"), code("graphql"), code("gql"), code("toml"), code("ini"), code("cfg"),
    code("conf"),
    // Documents, data and mail.
    text("md", "text"), text("txt", "text"),
    document("pdf", pdf, true, "pdf"),
    text("doc"),
    document("docx", docx, true, "document"),
    document("rtf", rtf, false, "rich_text"),
    document("odt", odt, true),
    document("xls", xls, true),
    document("xlsx", xlsx, true, "spreadsheet"),
    document("ods", ods, true),
    document("csv", csv, true, "spreadsheet"),
    text("ppt"),
    document("pptx", pptx, true, "presentation"),
    document("odp", odp, true),
    document("htm", html, false), document("html", html, false), document("xhtml", html, false),
    document("xml", xml, false),
    text("json"), text("yml"), text("yaml"),
    document("epub", epub, false), document("mobi", epub, false),
    text("mbox"), text("ics"), text("vcf"),
    // Media, transcribed.
    audio("mp3"), audio("wav"), audio("ogg"), audio("flac"), audio("opus"), audio("m4a"), audio("aac"),
    video("mp4"), video("mov"), video("mkv"), video("webm"),
});

}  // namespace

const FileFormat* find_format(std::string_view lower_extension) {
  // The loop variable must stay a reference: the returned pointer then leads into the table, which
  // lives as long as the program, and not to a copy that dies with the loop. "PDF" finds nothing;
  // callers lower-case first.
  for (const FileFormat& format : kFormats)
    if (format.extension == lower_extension) return &format;
  return nullptr;
}

}  // namespace vault
