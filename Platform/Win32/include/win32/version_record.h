// The version record that tarn_module() embeds in every module (ELF section
// ".tarn_version"); GetFileVersionInfo reads it from the file without loading it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the byte layout of a 480-byte record: a 32-byte numeric head, then text fields of set
// sizes. The compile-time checks hold its size and offsets, so that code built separately to write
// and to read it agrees on every position they name.
#define TARN_VERSION_SECTION ".tarn_version"
#define TARN_VERSION_MAGIC "TRNVER1"

struct tarn_version_record_v1 {
  // Seven characters and the terminating zero fill the array exactly.
  char magic[8];                 /* "TRNVER1" */
  uint16_t file_version[4];      /* major, minor, build, revision */
  uint16_t product_version[4];
  uint16_t language;             /* 0x0409 */
  uint16_t code_page;            /* 0x04b0 (Unicode) */
  // Fills bytes 28 to 31, so the text starts at 32.
  uint32_t reserved;
  char module_name[64];
  char original_filename[64];
  char file_description[128];
  char product_name[64];
  char company_name[64];
  char legal_copyright[64];
};

#ifdef __cplusplus
// Checked in C++ only. Resizing a field shifts those after it: module_name at 128 bytes would move
// original_filename from 96 to 160 and stop the build.
static_assert(sizeof(tarn_version_record_v1) == 480, "version record layout");
static_assert(offsetof(tarn_version_record_v1, file_version) == 8, "version record layout");
static_assert(offsetof(tarn_version_record_v1, product_version) == 16, "version record layout");
static_assert(offsetof(tarn_version_record_v1, language) == 24, "version record layout");
static_assert(offsetof(tarn_version_record_v1, code_page) == 26, "version record layout");
static_assert(offsetof(tarn_version_record_v1, module_name) == 32, "version record layout");
static_assert(offsetof(tarn_version_record_v1, original_filename) == 96, "version record layout");
static_assert(offsetof(tarn_version_record_v1, file_description) == 160, "version record layout");
static_assert(offsetof(tarn_version_record_v1, product_name) == 288, "version record layout");
static_assert(offsetof(tarn_version_record_v1, company_name) == 352, "version record layout");
static_assert(offsetof(tarn_version_record_v1, legal_copyright) == 416, "version record layout");
#endif
