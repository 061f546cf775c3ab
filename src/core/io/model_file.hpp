// model_file.hpp: the model file as a whole: the top record {"format_version":1,"model":{...}},
// its text, its parse, and saving and loading it by path with the user-facing messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "options/model.hpp"

namespace varnolt {

inline constexpr uint32_t kModelFormatVersion = 1;

inline constexpr std::string_view kNotTrainedForSave =
    "Model not trained yet. Call fit() before save_model().";
// The operating-system part of the error for a path holding a NUL character, which no file name
// can hold: the path is refused before anything is opened.
inline constexpr std::string_view kNulInPath = "path contains a NUL character";

// The top record as read: the version is checked by the caller after the whole parse.
struct ModelSnapshot {
  uint32_t format_version = 0;
  VarnoltModel model;
};

// The whole document: no whitespace, no final newline.
std::string model_file_text(const VarnoltModel& model);

// Parses a whole document (object form, or the array form [version, model]); only blanks may
// follow it. Throws JsonError with its position.
ModelSnapshot parse_model_file(std::string_view bytes);

// Saves a trained model (one with binned data: a fit of 0 rounds holds no tree and saves too),
// else RuntimeError kNotTrainedForSave with the file system untouched. The text goes, a piece at a
// time as it is made (it is never held whole), to a temporary file beside the target that is then
// renamed over it, so a failed save leaves an earlier file whole; a symbolic link is written
// through, an existing file keeps its permission bits, and a target that is no regular file (a
// pipe, a device) or beside which no temporary file can be made is written in place. Failures:
// OsError "write model '{path}': {reason}".
void save_model_file(const VarnoltModel& model, const std::string& path);

// Reads, parses, checks the version and then the model's structure (find_model_defect).
// OsError "read model '{path}': {reason}"; RuntimeError "deserialize model '{path}': {error}" for
// a parse error (with its position) or a structural defect (without one); RuntimeError
// "unsupported model format version {v} (expected 1)".
VarnoltModel load_model_file(const std::string& path);

}  // namespace varnolt
