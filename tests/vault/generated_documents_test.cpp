/*
 * Checks which paths pass for job application documents, judged by words in the file name and
 * nearby folders.
 */
#include "vault/generated_documents.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GeneratedDocuments, CvResumeAndCoverLetterNames) {
  for (const char* yes : {"/Jobs/Acme_CV.pdf", "/Applications/letter.docx", "cover-letter final.docx",
                          "Cover Letters/2025.txt", "resumes/x.txt"}) {
    EXPECT_TRUE(vault::is_likely_generated_document(yes)) << yes;
  }
  // "discover letters" contains "cover letter" but not as whole words, and the resume folder in
  // the last path lies two levels above the file.
  for (const char* no : {"discover letters.txt", "covers/letter.txt", "a/b/resume/c/d.txt"}) {
    EXPECT_FALSE(vault::is_likely_generated_document(no)) << no;
  }
}

}  // namespace
