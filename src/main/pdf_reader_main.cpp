// The PDF reader program: the main program runs it once per PDF to read the
// document's text under the memory and time limits it passes.
#include "ingestion/formats/pdf_text.hpp"

int main(int argc, char** argv) { return ingestion::run_pdf_reader(argc, argv); }
