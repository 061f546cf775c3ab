// model_file_test.cpp: saving and loading by path (messages, atomic replacement, links, permission
// bits, non-regular targets, NUL in paths) and the structural check of a loaded model.
#include <gtest/gtest.h>

#include "io/model_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "io/model_check.hpp"
#include "io/model_file.hpp"
#include "model_samples.hpp"
#include "platform/failure.hpp"

namespace varnolt {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, with no newline translation, so the result can be compared
// byte for byte with model_file_text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  // The temporary stream truncates or creates the file, writes the text and closes at the end of
  // the statement, so the bytes are on disk before the next call reads them.
  std::ofstream(path, std::ios::binary) << text;
}

class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is held in a
    // writable std::string and passed through data().
    std::string tmpl = (fs::temp_directory_path() / "vn_model_file_XXXXXX").string();
    // mkdtemp gives nullptr when it cannot create the folder; the ASSERT stops the test before any
    // path under an empty dir_ is used.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    // remove_all also deletes the links, FIFOs and leftover files that the tests create inside the
    // folder.
    fs::remove_all(dir_);
  }
  // Every test works only in its own fresh folder, so tests cannot see each other's files.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the folder other than `keep`: a save must leave no temporary file behind.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> out;
    // Only the final name component is compared, so any file a save creates beside the target (for
    // example a temporary) appears in the result.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Absolute path of the folder made in SetUp, removed in TearDown.
  std::string dir_;
};

// The exception's kind and text, or "ok".
std::string outcome(const std::function<void()>& f) {
  // Turns a call into a string that one EXPECT_EQ can check: "ok", or the error kind followed by
  // its message. Exceptions of any other type escape, and gtest reports them as a failure.
  try {
    f();
    return "ok";
  } catch (const OsError& e) {
    return std::string("OSError: ") + e.what();
  } catch (const RuntimeError& e) {
    return std::string("RuntimeError: ") + e.what();
  }
}

TEST_F(ModelFileTest, SaveThenLoadGivesTheSameRecord) {
  const VarnoltModel m = test::sample_model();
  const std::string p = path("m.json");
  save_model_file(m, p);
  // The file must hold exactly the text model_file_text makes for the model, with nothing added or
  // reformatted.
  EXPECT_EQ(slurp(p), model_file_text(m));
  // No temporary or backup file may remain beside the target after a successful save.
  EXPECT_TRUE(others("m.json").empty());
  const VarnoltModel back = load_model_file(p);
  // Records are compared through their file text, so any field lost or changed on load shows up as
  // a difference.
  EXPECT_EQ(model_file_text(back), model_file_text(m));
  // A second save replaces the first.
  VarnoltModel changed = m;
  // A value unlike the sample's, so the load below can tell whether the second save really
  // replaced the file.
  changed.max_depth = 3;
  save_model_file(changed, p);
  EXPECT_EQ(load_model_file(p).max_depth, 3u);
  EXPECT_TRUE(others("m.json").empty());
}

TEST_F(ModelFileTest, EncodedModelRoundTrips) {
  const VarnoltModel m = test::sample_encoded_model();
  // The fixture must first pass the structural check; otherwise a failed round trip could come
  // from a defective sample rather than from save or load.
  ASSERT_EQ(find_model_defect(m), std::nullopt);
  const std::string p = path("e.json");
  save_model_file(m, p);
  EXPECT_EQ(model_file_text(load_model_file(p)), model_file_text(m));
}

// The encodings read raw columns: each must lie below the raw width, which the stored state
// gives (17 features less the interaction product and 13 encoding columns: 3).
struct EncodingDefect {
  // Becomes the gtest case name through the naming lambda at the end of the table.
  const char* name;
  // A captureless lambda converts to this plain function pointer; it spoils a fresh copy of the
  // encoded sample.
  void (*edit)(VarnoltModel&);
  // The exact message find_model_defect must give, or "sound" when it must find nothing.
  const char* reason;
};
class EncodedModelCheck : public ::testing::TestWithParam<EncodingDefect> {};
TEST_P(EncodedModelCheck, Verdict) {
  VarnoltModel m = test::sample_encoded_model();
  GetParam().edit(m);
  // value_or("sound") turns "no defect" into the string "sound", so sound and defective cases
  // compare in the same way.
  EXPECT_EQ(find_model_defect(m).value_or("sound"), GetParam().reason);
}
// Each entry changes one thing in the encoded sample and names the verdict, so a message change or
// a check that stops firing fails exactly one named case.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodedModelCheck,
    ::testing::Values(
        EncodingDefect{"Sound", [](VarnoltModel&) {}, "sound"},
        EncodingDefect{"TupleColumn", [](VarnoltModel& m) { m.n_features = 16; },
                       "a categorical tuple reads column 2 past the 2 raw input columns"},
        EncodingDefect{"OrderedColumn", [](VarnoltModel& m) { m.ordered_ctr_features = {3}; },
                       "an ordered statistic reads column 3 past the 3 raw input columns"},
        EncodingDefect{"TripleColumn",
                       [](VarnoltModel& m) { m.ordered_ctr_triple_features = {{0, 1, 9}}; },
                       "an ordered-statistic triple reads column 9 past the 3 raw input columns"},
        EncodingDefect{"TooFewFeatures", [](VarnoltModel& m) { m.n_features = 13; },
                       "n_features 13 leaves no room for 14 appended columns and 0 derived "
                       "features"},
        // A target count no fit writes.
        EncodingDefect{"HugeTargetCount", [](VarnoltModel& m) { m.cfe_n_out = uint64_t{1} << 63; },
                       "cfe_n_out is 9223372036854775808 but the fold evidence of a multiclass "
                       "model of 2 classes has 2 or 3 targets"},
        // Residual evidence reads the first sum of every entry it meets.
        EncodingDefect{"ResidualEntryWithoutSum",
                       [](VarnoltModel& m) { m.cfe_resid_tables[0].entries[-3].sums.clear(); },
                       "residual-evidence table 0 has an entry without a sum"},
        // Map-less entries append nothing.
        EncodingDefect{"OrderedMapsAppendNothing",
                       [](VarnoltModel& m) {
                         // Replaces the default sample with the one built from argument 12 before
                         // clearing its ordered maps; the check must still pass.
                         m = test::sample_encoded_model(12);
                         m.ordered_ctr_maps.clear();
                       },
                       "sound"},
        // The fold evidence's tables, tuples and target count set how many columns it appends,
        // and so the input width: each must stay as a fit writes it.
        EncodingDefect{"TableDropped", [](VarnoltModel& m) { m.cfe_tables.pop_back(); },
                       "cfe_tables holds 1 tables for the 2 tuples of cfe_tuples"},
        EncodingDefect{"TablesEmptied", [](VarnoltModel& m) { m.cfe_tables.clear(); },
                       "cfe_tables holds 0 tables for the 2 tuples of cfe_tuples"},
        EncodingDefect{"TupleDropped", [](VarnoltModel& m) { m.cfe_tuples.pop_back(); },
                       "cfe_tables holds 2 tables for the 1 tuples of cfe_tuples"},
        EncodingDefect{"TupleEmptied", [](VarnoltModel& m) { m.cfe_tuples[1].clear(); },
                       "tuple 1 of cfe_tuples reads no column"},
        EncodingDefect{"FirstTupleEmptied", [](VarnoltModel& m) { m.cfe_tuples[0].clear(); },
                       "tuple 0 of cfe_tuples reads no column"},
        EncodingDefect{"ResidualTableDropped",
                       [](VarnoltModel& m) { m.cfe_resid_tables.pop_back(); },
                       "cfe_resid_tables holds 1 tables for the 2 tuples of cfe_tuples"},
        EncodingDefect{"WithoutResidualTables",
                       [](VarnoltModel& m) {
                         // Starts again from the sample built from argument 13 and removes every
                         // residual table; a model with no residual tables at all is accepted,
                         // unlike one with too few.
                         m = test::sample_encoded_model(13);
                         m.cfe_resid_tables.clear();
                       },
                       "sound"},
        EncodingDefect{"TargetCountLost", [](VarnoltModel& m) { m.cfe_n_out = 0; },
                       "cfe_n_out is 0 but cfe_tuples holds 2 tuples"},
        EncodingDefect{"TargetCountBelowClasses", [](VarnoltModel& m) { m.cfe_n_out = 1; },
                       "cfe_n_out is 1 but the fold evidence of a multiclass model of 2 classes "
                       "has 2 or 3 targets"},
        // A fit from before fractional multiclass labels were refused rounded them for the
        // evidence and truncated them for the classes: 1.6 was of class 1 and evidence target 2.
        EncodingDefect{"TargetCountOneAboveClasses",
                       [](VarnoltModel& m) {
                         // The sample's cfe_n_out is 2. With one class the permitted target counts
                         // are the class count or one more, 1 or 2, so 2 passes. With 2 classes, 1
                         // is refused because only 2 or 3 are allowed.
                         m.n_classes = 1;
                         // One base score for the one class keeps the class-count checks
                         // satisfied, so only the target-count rule is under test.
                         m.class_base_scores = {0.5};
                       },
                       "sound"},
        EncodingDefect{"SingleOutputTargetCount",
                       [](VarnoltModel& m) {
                         // A binary model's fold evidence must have exactly 1 target, so the
                         // sample's 2 is now refused.
                         m.task = "binary";
                         m.n_classes = 0;
                       },
                       "cfe_n_out is 2 but the fold evidence of a binary model has 1 target"},
        EncodingDefect{"NoFoldEvidenceIsSound",
                       [](VarnoltModel& m) {
                         // All three fold-evidence lists are cleared together, so 0 tables and 0
                         // residual tables match 0 tuples and no count mismatch is reported.
                         m = test::sample_encoded_model(9);
                         m.cfe_tuples.clear();
                         m.cfe_tables.clear();
                         m.cfe_resid_tables.clear();
                       },
                       "sound"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ModelFileTest, UntrainedModelIsRefusedAndTheFileKept) {
  const std::string p = path("m.json");
  // A known earlier content, so the test can show that a refused save left the existing file
  // untouched.
  put(p, "earlier");
  VarnoltModel no_bins = test::sample_model();
  // Without the binned section the model counts as untrained, and the save refuses it before
  // touching the path.
  no_bins.binned.reset();
  EXPECT_EQ(outcome([&] { save_model_file(no_bins, p); }),
            "RuntimeError: Model not trained yet. Call fit() before save_model().");
  // A default-constructed model is refused with the same message, and no file is created for it.
  EXPECT_EQ(outcome([&] { save_model_file(VarnoltModel{}, path("new.json")); }),
            "RuntimeError: Model not trained yet. Call fit() before save_model().");
  EXPECT_EQ(slurp(p), "earlier");
  EXPECT_FALSE(fs::exists(path("new.json")));
}

// A fit of 0 rounds keeps its bins and no tree: it saves and loads back as it was.
TEST_F(ModelFileTest, ModelWithoutTreesSavesAndLoads) {
  // A model with bins but no trees is still trained, so it may be saved, unlike the ones refused
  // in the test above.
  VarnoltModel no_trees = test::sample_model();
  no_trees.trees.clear();
  // The DART weights go with the trees, so the record has no weights for trees that do not exist.
  no_trees.dart_tree_weights.clear();
  const std::string p = path("m.json");
  save_model_file(no_trees, p);
  const VarnoltModel loaded = load_model_file(p);
  EXPECT_TRUE(loaded.trees.empty());
  EXPECT_EQ(model_file_text(loaded), model_file_text(no_trees));
}

// Saves under a file size limit (SIGXFSZ ignored, so the write fails with EFBIG instead of ending
// the process) and gives the outcome.
std::string save_under_size_limit(const VarnoltModel& model, const std::string& p,
                                  std::size_t limit) {
  // Both the soft and the hard limit are kept so they can be restored after the save, whatever
  // happens.
  struct rlimit old_limit {};
  if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return "getrlimit failed";
  struct rlimit small = old_limit;
  // Only the soft limit is lowered; the hard limit is left as it was, which lets the setrlimit
  // call below raise the soft limit back.
  small.rlim_cur = limit;
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return "setrlimit failed";
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
  // ending the process.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // The save runs while the limit is in force; the limit and the signal handler are restored
  // before returning, so later tests run without them.
  const std::string result = outcome([&] { save_model_file(model, p); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // The early returns give strings that cannot equal an expected error, so a failed setup shows up
  // as a test failure.
  return result;
}

TEST_F(ModelFileTest, FailedSaveKeepsTheEarlierFile) {
  const std::string p = path("m.json");
  // A good saved file whose bytes must survive the failed save below.
  save_model_file(test::sample_model(), p);
  const std::string earlier = slurp(p);
  // A file size limit below the document makes the write itself fail part way.
  VarnoltModel bigger = test::sample_model();
  // A thousand losses, each at least "0.5," (4 characters), put well over 4000 bytes into the
  // document, far past the 1000-byte limit.
  bigger.val_losses.assign(1000, 0.5);
  // The message names the operation and the path, followed by the system error text for EFBIG.
  EXPECT_EQ(save_under_size_limit(bigger, p, 1000), "OSError: write model '" + p + "': File too large");
  // The target still holds the earlier bytes, so the partial write went somewhere other than the
  // target path.
  EXPECT_EQ(slurp(p), earlier);
  // The partly written file was removed after the failure.
  EXPECT_TRUE(others("m.json").empty());
}

// A document of several megabytes goes to the file in pieces as it is made: the file holds exactly
// the whole text, and a write that fails after some pieces have gone still keeps the earlier file
// and leaves no temporary file.
TEST_F(ModelFileTest, LargeDocumentIsWrittenWholeInPieces) {
  const std::string p = path("m.json");
  VarnoltModel big = test::sample_model();
  // 400000 entries of at least 12 characters each ("0.123456789,") come to about 4.8 MB, enough
  // for several pieces.
  big.val_losses.assign(400000, 0.123456789);
  const std::string text = model_file_text(big);
  // 4 << 20 is 4194304 bytes (4 MiB); the assertion makes sure the document really spans more than
  // one piece.
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  save_model_file(big, p);
  // The whole multi-megabyte text arrives in the file unchanged, with no piece lost, repeated or
  // out of order.
  EXPECT_EQ(slurp(p), text);
  EXPECT_TRUE(others("m.json").empty());

  // A small file is saved first, so the failed save below has something to preserve.
  save_model_file(test::sample_model(), p);
  const std::string earlier = slurp(p);
  // Two and a half pieces.
  EXPECT_EQ(save_under_size_limit(big, p, std::size_t{5} << 19), "OSError: write model '" + p + "': File too large");
  EXPECT_EQ(slurp(p), earlier);
  EXPECT_TRUE(others("m.json").empty());
}

TEST_F(ModelFileTest, ExistingFileKeepsItsPermissionBitsAndNewFilesFollowTheUmask) {
  const std::string p = path("m.json");
  put(p, "x");
  // A mode that differs from what a new file would normally get, so keeping it can be seen.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  save_model_file(test::sample_model(), p);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps only the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // umask 027 removes group write and every bit for others. A new file created with a default mode
  // such as 0666 therefore ends up with 0640. umask returns the previous mask for restoring.
  const mode_t mask = ::umask(027);
  save_model_file(test::sample_model(), path("new.json"));
  ::umask(mask);
  ASSERT_EQ(::stat(path("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ModelFileTest, SymbolicLinkIsWrittenThrough) {
  const std::string target = path("target.json");
  put(target, "old");
  // Relative link targets resolve against the folder holding the link; link.json points at
  // target.json.
  ASSERT_EQ(::symlink("target.json", path("link.json").c_str()), 0);
  // A chain of two links: link2.json points to link.json, which points to target.json.
  ASSERT_EQ(::symlink("link.json", path("link2.json").c_str()), 0);
  save_model_file(test::sample_model(), path("link2.json"));
  // Both links stay symbolic links: the save replaced neither of them with a regular file.
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_TRUE(fs::is_symlink(path("link2.json")));
  // The new content ended up in the file at the end of the chain.
  EXPECT_EQ(slurp(target), model_file_text(test::sample_model()));
  // A dangling link creates its target.
  ASSERT_EQ(::symlink("later.json", path("dangling.json").c_str()), 0);
  // The link points at a name that does not exist yet; the save creates later.json and keeps the
  // link.
  save_model_file(test::sample_model(), path("dangling.json"));
  EXPECT_TRUE(fs::is_symlink(path("dangling.json")));
  EXPECT_EQ(slurp(path("later.json")), model_file_text(test::sample_model()));
}

TEST_F(ModelFileTest, PipeIsWrittenInPlace) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there before the save starts: a pipe without one is refused, not waited for.
  const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  std::string received;
  std::atomic<bool> saved{false};
  // Reads the pipe in a separate thread while the save writes it, so the writer never stalls on a
  // full pipe buffer.
  std::thread reader([&] {
    std::array<char, 4096> chunk;
    for (;;) {
      // Non-blocking reads give -1 (EAGAIN) while a writer is open but no data is waiting, and 0
      // whenever no writer is open: before the save opens the pipe as well as after it closes.
      const ssize_t n = ::read(rfd, chunk.data(), chunk.size());
      if (n > 0) {
        received.append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 && saved) {
        break;  // the writer has closed and everything is read
      } else {
        // Sleeps for a millisecond on EAGAIN or an early end of file, so the loop does not spin
        // the processor.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  const std::string result = outcome([&] { save_model_file(test::sample_model(), fifo); });
  // Set only after the save has returned, when the pipe's write end is closed, so the next
  // zero-byte read really is the end of the data.
  saved = true;
  // received is read only after join, so the thread's appends are complete and visible.
  reader.join();
  ::close(rfd);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(received, model_file_text(test::sample_model()));
  struct stat st {};
  // lstat looks at the path itself: the FIFO is still a FIFO, written in place rather than
  // replaced.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Nothing here may block or read without end: a pipe without a partner and a device fail at once.
TEST_F(ModelFileTest, PipesWithoutPartnerAndDevicesAreRefused) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The error text is that of ENXIO, which POSIX gives for a non-blocking write-only open of a
  // FIFO that has no reader. The save fails instead of waiting for one.
  EXPECT_EQ(outcome([&] { save_model_file(test::sample_model(), fifo); }),
            "OSError: write model '" + fifo + "': No such device or address");
  // Loading from a FIFO is refused with EINVAL's text rather than waiting for a writer.
  EXPECT_EQ(outcome([&] { load_model_file(fifo); }),
            "OSError: read model '" + fifo + "': Invalid argument");
  // Loading from a device is refused with ENODEV's text, so /dev/zero's endless stream of bytes is
  // never read.
  EXPECT_EQ(outcome([&] { load_model_file("/dev/zero"); }),
            "OSError: read model '/dev/zero': No such device");
  // Saving to /dev/null is accepted; the written bytes are simply discarded.
  EXPECT_EQ(outcome([&] { save_model_file(test::sample_model(), "/dev/null"); }), "ok");
}

TEST_F(ModelFileTest, FileSystemErrors) {
  // Two missing parent folders: the save does not create them and reports ENOENT for the full
  // path.
  const std::string missing_dir = path("no/such/m.json");
  EXPECT_EQ(outcome([&] { save_model_file(test::sample_model(), missing_dir); }),
            "OSError: write model '" + missing_dir + "': No such file or directory");
  EXPECT_EQ(outcome([&] { load_model_file(missing_dir); }),
            "OSError: read model '" + missing_dir + "': No such file or directory");
  // Both directions report EISDIR for the test's own folder rather than reading or replacing it.
  EXPECT_EQ(outcome([&] { load_model_file(dir_); }),
            "OSError: read model '" + dir_ + "': Is a directory");
  EXPECT_EQ(outcome([&] { save_model_file(test::sample_model(), dir_); }),
            "OSError: write model '" + dir_ + "': Is a directory");
}

// No file name holds a NUL; the part before it must never be opened or created.
TEST_F(ModelFileTest, NulInPathIsRefusedBeforeAnythingIsOpened) {
  const std::string cut = path("m.json");
  put(cut, "earlier");
  // A path with a NUL inside; any C call given c_str() would see only the part before it, the
  // existing m.json.
  const std::string p = cut + std::string(1, '\0') + "x";
  // what() stops at the NUL (the Python layer builds the full text from the path itself).
  EXPECT_EQ(outcome([&] { save_model_file(test::sample_model(), p); }),
            "OSError: write model '" + cut);
  EXPECT_EQ(outcome([&] { load_model_file(p); }), "OSError: read model '" + cut);
  // The file named by the part before the NUL was neither overwritten nor read.
  EXPECT_EQ(slurp(cut), "earlier");
  // And no other file was created in the folder.
  EXPECT_TRUE(others("m.json").empty());
}

TEST_F(ModelFileTest, LoadMessages) {
  const std::string p = path("m.json");
  // Valid JSON with no model field. Column 20 is the length of the 20-character text, where the
  // object closes without the required field.
  put(p, "{\"format_version\":1}");
  EXPECT_EQ(outcome([&] { load_model_file(p); }),
            "RuntimeError: deserialize model '" + p + "': missing field `model` at line 1 column 20");
  // A sound model under another version, later or earlier.
  for (const std::string version : {"2", "0"}) {
    std::string text = model_file_text(test::sample_model());
    // Offset 18 is the digit right after the 18 characters {"format_version": so this relies on
    // the text starting that way, as the case above does.
    text.replace(18, 1, version);
    put(p, text);
    EXPECT_EQ(outcome([&] { load_model_file(p); }),
              "RuntimeError: unsupported model format version " + version + " (expected 1)");
  }
  // The body's error wins over the version.
  put(p, "{\"format_version\":2,\"model\":{}}");
  EXPECT_EQ(outcome([&] { load_model_file(p); }),
            "RuntimeError: deserialize model '" + p + "': missing field `max_depth` at line 1 column 30");
  // An empty file fails at column 0, before any value is read.
  put(p, "");
  EXPECT_EQ(outcome([&] { load_model_file(p); }),
            "RuntimeError: deserialize model '" + p + "': EOF while parsing a value at line 1 column 0");
}

// --- the structural check ---

struct Defect {
  // Becomes the gtest case name; it must be a valid identifier.
  std::string name;
  // Unlike EncodingDefect's function pointer, a std::function, which can hold any callable.
  std::function<void(VarnoltModel&)> spoil;
  std::string reason;  // empty: the model stays sound
};

class ModelCheck : public ::testing::TestWithParam<Defect> {};

TEST_P(ModelCheck, Verdict) {
  VarnoltModel m = test::sample_model();
  GetParam().spoil(m);
  const std::optional<std::string> found = find_model_defect(m);
  // An empty reason means the spoil must leave the sample sound.
  if (GetParam().reason.empty()) {
    // gtest streams the message only when the expectation fails, which is when found holds a
    // value, so the dereference never happens on an empty optional.
    EXPECT_FALSE(found.has_value()) << *found;
  } else {
    EXPECT_EQ(found.value_or("sound"), GetParam().reason);
  }
}

// Each entry spoils a copy of the plain sample in one way and gives the exact check message, or an
// empty reason for a model that must stay sound.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelCheck,
    ::testing::Values(
        Defect{"Sample", [](VarnoltModel&) {}, ""},
        Defect{"ChildCycle",
               [](VarnoltModel& m) {
                 // Turns node 1 of the 3-node tree into a split (on feature 0) whose left child is
                 // itself. Children must have a higher index than their parent, so this loop is
                 // refused.
                 m.trees[0].split_features[1] = 0;
                 m.trees[0].left_children[1] = 1;
                 m.trees[0].right_children[1] = 2;
               },
               "tree 0: node 1 has child 1, which is not after it inside the tree's 3 nodes"},
        Defect{"ChildBackToRoot",
               [](VarnoltModel& m) {
                 // Node 2 becomes a split pointing back to the root, index 0, which is not after
                 // node 2.
                 m.trees[0].split_features[2] = 0;
                 m.trees[0].left_children[2] = 0;
               },
               "tree 0: node 2 has child 0, which is not after it inside the tree's 3 nodes"},
        Defect{"ChildOutOfRange", [](VarnoltModel& m) { m.trees[0].right_children[0] = 3; },
               "tree 0: node 0 has child 3, which is not after it inside the tree's 3 nodes"},
        // The packed walkers convert unreachable nodes too: their links must lie after them,
        // though (as the sample's collapsed tree shows) they may share a child.
        Defect{"UnreachableLinksAreChecked",
               [](VarnoltModel& m) { m.trees[1].left_children[1] = 77; },
               "tree 1: node 1 has child 77, which is not after it inside the tree's 3 nodes"},
        Defect{"BothChildrenOneNode", [](VarnoltModel& m) { m.trees[0].right_children[0] = 1; },
               "tree 0: node 0 has node 1 as both children"},
        Defect{"SplitBinAtTheLastEdge", [](VarnoltModel& m) { m.trees[0].split_bins[0] = 1; },
               "tree 0: node 0 splits feature 1 at bin 1, not below its last edge (2 edges)"},
        Defect{"SubsetSplitsHaveNoBin",
               [](VarnoltModel& m) {
                 // A numeric split at bin 1 with 2 edges is refused, yet a categorical subset
                 // split with bin 9 passes, because its bin is not checked.
                 m.trees[0].is_cat_split[0] = true;
                 m.trees[0].split_bins[0] = 9;
               },
               ""},
        Defect{"CategoricalLevelsMustAscend",
               [](VarnoltModel& m) { m.binned->bin_edges[2] = {3.0, 1.0, 2.0, 0.0}; },
               "the levels of categorical feature 2 do not ascend at level 1"},
        Defect{"NumericEdgesRepeat", [](VarnoltModel& m) { m.binned->bin_edges[1] = {1.0, 1.0}; },
               "the bin edges of numeric feature 1 do not ascend at edge 1"},
        Defect{"MarginNodeReadsNoFeature",
               [](VarnoltModel& m) { m.trees[0].split_features[0] = kMarginFeature; }, ""},
        Defect{"TreeWithoutNodes", [](VarnoltModel& m) { m.trees[1] = DecisionTree{}; },
               "tree 1: has no nodes"},
        Defect{"ShortValues", [](VarnoltModel& m) { m.trees[1].values.pop_back(); },
               "tree 1: values has 2 entries for 3 nodes"},
        Defect{"ShortThresholds", [](VarnoltModel& m) { m.trees[0].oblique_thresholds.clear(); },
               "tree 0: oblique_thresholds has 0 entries for 3 nodes"},
        Defect{"SplitFeatureBeyondMatrix", [](VarnoltModel& m) { m.trees[0].split_features[0] = 3; },
               "tree 0: node 0 reads feature 3 of a binned matrix with 3 features"},
        Defect{"ObliqueFeatureBeyondMatrix",
               [](VarnoltModel& m) {
                 // Only once node 0 is marked oblique are its oblique features checked against the
                 // 3 features of the matrix.
                 m.trees[0].is_oblique_split[0] = true;
                 m.trees[0].oblique_features[1] = 9;
               },
               "tree 0: node 0's oblique split reads feature 9 of a binned matrix with 3 features"},
        Defect{"PairFeatureBeyondMatrix",
               [](VarnoltModel& m) { m.trees[0].cat_pair_feat2[0] = 4; },
               "tree 0: node 0's categorical pair reads feature 4 of a binned matrix with 3 "
               "features"},
        Defect{"LookupFeatureBeyondMatrix",
               [](VarnoltModel& m) { m.trees[0].cat_lookups[1]->feature2 = 5; },
               "tree 0: the lookup table of node 1 reads feature 5 of a binned matrix with 3 "
               "features"},
        Defect{"RampSlotsPastSlopes", [](VarnoltModel& m) { m.trees[0].ramp_slopes.pop_back(); },
               "tree 0: ramp_features fills 3 slots but ramp_slopes holds 2"},
        Defect{"HugeRampStride", [](VarnoltModel& m) { m.trees[0].ramp_k = ~std::size_t{0}; },
               "tree 0: ramp_k 18446744073709551615 is too large"},
        Defect{"QuadPairsShort", [](VarnoltModel& m) { m.trees[0].quad_pairs.clear(); },
               "tree 0: quad_pairs holds 0 pairs for 1 interactions"},
        Defect{"QuadFeatureBeyondMatrix",
               [](VarnoltModel& m) { m.trees[0].quad_pairs[0].second = 3; },
               "tree 0: a quadratic term reads feature 3 of a binned matrix with 3 features"},
        Defect{"ShortOptionalArraysAreSound",
               [](VarnoltModel& m) {
                 // Optional per-node arrays may be shorter than the node count, or empty; only the
                 // required arrays such as values and oblique_thresholds must match it.
                 m.trees[0].cat_lookups.resize(1);
                 m.trees[0].node_count.clear();
                 m.trees[0].cat_pair_feat2.clear();
                 m.trees[0].oblique_features.clear();
               },
               ""},
        Defect{"BinCodesDoNotFitTheShape", [](VarnoltModel& m) { m.binned->n_rows = 5; },
               "binned data holds 12 bin codes for 3 features of 5 rows"},
        Defect{"MissingEdgeLists", [](VarnoltModel& m) { m.binned->bin_edges.pop_back(); },
               "binned data has 2 edge lists for 3 features"},
        Defect{"SparseOffsetsPastTheirLists",
               [](VarnoltModel& m) { m.binned->non_missing_offsets = {0, 3, 3, 4}; },
               "binned data sparse offsets reach entry 4 of lists holding 3 rows and 3 codes"},
        Defect{"SparseOffsetsGoingBack",
               [](VarnoltModel& m) { m.binned->non_missing_offsets = {0, 3, 2, 3}; },
               "binned data sparse offset 2 is smaller than the one before it"},
        Defect{"SparseRowOutsideMatrix",
               [](VarnoltModel& m) { m.binned->non_missing_row_indices[2] = 4; },
               "binned data sparse index names row 4 of 4"},
        Defect{"ShortSparseIndexIsSound",
               [](VarnoltModel& m) { m.binned->non_missing_offsets = {0, 3}; }, ""},
        Defect{"MulticlassWithoutClasses",
               [](VarnoltModel& m) {
                 // A multiclass task with zero classes is refused on its own, before any per-class
                 // list is compared.
                 m.task = "multiclass";
                 m.n_classes = 0;
               },
               "a multiclass model has no classes"},
        // Without its bins a model predicts and saves nothing: trees there are refused, and an
        // untrained record (no tree) loads as such.
        Defect{"TreesWithoutBinnedData", [](VarnoltModel& m) { m.binned.reset(); },
               "the model holds 2 trees but no binned section"},
        Defect{"OneTreeWithoutBinnedData",
               [](VarnoltModel& m) {
                 // Removing a tree also removes its DART weight, if the sample has any, so the
                 // refusal below concerns only the missing bins.
                 m.binned.reset();
                 m.trees.pop_back();
                 if (!m.dart_tree_weights.empty()) m.dart_tree_weights.pop_back();
               },
               "the model holds 1 trees but no binned section"},
        // A fitted start without the bins would load as untrained and be dropped.
        Defect{"PriorWithoutBinnedData",
               [](VarnoltModel& m) {
                 // Trees and category offsets are gone but the vertical prior stays, which still
                 // counts as a fitted start.
                 m.binned.reset();
                 m.trees.clear();
                 m.cat_offset_maps.clear();
               },
               "the model holds a fitted start (vertical prior, category offsets or class base "
               "scores) but no binned section"},
        Defect{"OffsetsWithoutBinnedData",
               [](VarnoltModel& m) {
                 // Here the prior is gone but the category offsets stay.
                 m.binned.reset();
                 m.trees.clear();
                 m.vertical_prior = VerticalPrior{};
               },
               "the model holds a fitted start (vertical prior, category offsets or class base "
               "scores) but no binned section"},
        Defect{"ClassBaseScoresWithoutBinnedData",
               [](VarnoltModel& m) {
                 // Only the two class base scores are left as the fitted start.
                 m.binned.reset();
                 m.trees.clear();
                 m.vertical_prior = VerticalPrior{};
                 m.cat_offset_maps.clear();
                 m.class_base_scores = {0.5, -0.5};
               },
               "the model holds a fitted start (vertical prior, category offsets or class base "
               "scores) but no binned section"},
        Defect{"UntrainedModelIsSound",
               [](VarnoltModel& m) {
                 // Everything fitted is removed, so the record is a plain untrained model and is
                 // sound.
                 m.binned.reset();
                 m.trees.clear();
                 m.dart_tree_weights.clear();
                 m.vertical_prior = VerticalPrior{};
                 m.cat_offset_maps.clear();
                 // The comment on this line marks 0.0 as the starting score when there is no
                 // prior.
                 m.base_score = 0.0;  // the start without a prior
               },
               ""},
        // A fitted prior holds a list per raw column: the width counted from the encodings must
        // be the fit's.
        Defect{"PriorNarrowerThanTheRows",
               [](VarnoltModel& m) {
                 // Edges and effects are shortened together, so their counts (1 and 1) agree with
                 // each other but not with the 2 raw columns.
                 m.vertical_prior.edges.pop_back();
                 m.vertical_prior.effects.pop_back();
               },
               "the vertical prior holds 1 edge lists and 1 effect lists for the 2 raw input "
               "columns"},
        // An interaction pair's column is tied to its place after the raw columns by its edges.
        Defect{"InteractionEdgesDropped",
               [](VarnoltModel& m) { m.categorical_interaction_edges.clear(); },
               "categorical_interaction_pairs holds 1 pairs for the 0 edge lists of "
               "categorical_interaction_edges"},
        Defect{"InteractionEdgesNotTheColumns",
               [](VarnoltModel& m) { m.categorical_interaction_edges = {{0.0, 1.0}}; },
               "pair 0 of categorical_interaction_pairs appends feature 2, whose edges are not "
               "its own in categorical_interaction_edges"}),
    [](const auto& p) { return p.param.name; });

TEST_F(ModelFileTest, DefectiveModelIsRefusedOnLoad) {
  VarnoltModel m = test::sample_model();
  // The root now names itself as its right child, a link that is not after it.
  m.trees[0].right_children[0] = 0;
  const std::string p = path("m.json");
  put(p, model_file_text(m));
  // The load runs the structural check and puts its message after the deserialize prefix, so a
  // defective file never loads.
  EXPECT_EQ(outcome([&] { load_model_file(p); }),
            "RuntimeError: deserialize model '" + p +
                "': tree 0: node 0 has child 0, which is not after it inside the tree's 3 nodes");
  // Starts again from a sound sample, so only the multiclass defect remains.
  m = test::sample_model();
  m.task = "multiclass";
  m.n_classes = 0;
  put(p, model_file_text(m));
  EXPECT_EQ(outcome([&] { load_model_file(p); }),
            "RuntimeError: deserialize model '" + p + "': a multiclass model has no classes");
}

}  // namespace
}  // namespace varnolt
