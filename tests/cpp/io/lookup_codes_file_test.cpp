// lookup_codes_file_test.cpp: the model file lists the lookup codes of every column, the columns
// that hold none included, exactly as a full list would, and reads them back column-wise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/training_binning.hpp"
#include "io/binned_codec.hpp"
#include "io/json_reader.hpp"
#include "io/json_writer.hpp"

namespace varnolt {
namespace {

TEST(LookupCodes, ModelFileListsZerosAndReadsBack) {
  BinnedData b = build_binned_data(std::vector<double>{0, 1.5, 2, 1, 0.5, 2, 3, 1}, 4, 2, 32,
                                   {true, false}, 0);
  JsonWriter w;
  write_binned_data(w, b);
  const std::string text = w.text();
  EXPECT_NE(text.find("\"cll_hash_bins\":[0,2,1,3,0,0,0,0]"), std::string::npos) << text;
  JsonReader r(text);
  const BinnedData back = read_binned_data(r);
  EXPECT_EQ(back.cll_hash_bins.stored(), b.cll_hash_bins.stored());
  EXPECT_EQ(back.cll_hash_bins.held_codes(), 2 * 4u);
}

}  // namespace
}  // namespace varnolt
