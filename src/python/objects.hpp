// objects.hpp: the instance layouts of `VarnoltModel` and `VarnoltDataset`, their class objects,
// receiver checks, borrow flags and the creation of instances from finished records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "options/model.hpp"
#include "py_ref.hpp"
#include "python.hpp"
#include "tree/ensemble_predict.hpp"

namespace varnolt::py {

// Borrow flag: 0 free, -1 held exclusively, n > 0 held shared by n calls. Never waits.
using BorrowFlag = std::atomic<int64_t>;

struct ModelObject {
  PyObject_HEAD
  VarnoltModel model;
  BorrowFlag borrow;
  // The trees' prediction walkers, kept between calls; read and replaced under the interpreter
  // lock, and dropped by every call that takes the model exclusively (any call that may change it).
  std::shared_ptr<const PreparedTrees> prepared;
};

// The cached bins of one training matrix (and optional evaluation matrix).
struct DatasetRecord {
  std::vector<double> y;
  std::vector<double> x;             // row-major, n_rows x n_features_raw
  BinnedData bins;
  std::vector<bool> cat_features;    // one flag per raw column
  std::optional<EvalSet> eval;       // every field filled when present
  uint64_t n_rows = 0;
  uint64_t n_features_raw = 0;
  uint64_t num_bins = 0;             // the argument as given
  uint64_t max_cat_bins = 0;         // the argument as given
};

struct DatasetObject {
  PyObject_HEAD
  DatasetRecord dataset;
  BorrowFlag borrow;
};

// The class objects: created on first need, cached for the rest of the process. Throw
// PythonError when creation fails.
PyTypeObject* model_type();
PyTypeObject* dataset_type();

// Receiver checks: the object itself when it is an instance (or subclass instance); otherwise
// TypeError "'{}' object is not an instance of '{}'". A class that cannot be created is reported
// as unraisable and the call fails with the internal-failure exception.
ModelObject& downcast_model(PyObject* obj);
DatasetObject& downcast_dataset(PyObject* obj);

// A new instance of `cls` (the class or a subclass) owning the record, borrow flag 0.
PyRef adopt_model(PyTypeObject* cls, VarnoltModel&& model);
PyRef adopt_dataset(PyTypeObject* cls, DatasetRecord&& dataset);

// Scoped borrows; the constructors throw RuntimeError on a conflict.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow() { flag_.fetch_sub(1, std::memory_order_acq_rel); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow() { flag_.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace varnolt::py
