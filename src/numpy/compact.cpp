// Compact multivector gufuncs: each made on demand for one plan (a product,
// a selection or a sandwich over fixed blade sets), with core dimensions fixed
// to the sets' sizes, so NumPy refuses a wrong last axis before any output
// exists. The plan lives in a capsule that the ufunc owns; its loop finds the
// plan through the ufunc's data pointer.
#include "numpy/loop.hpp"

#include <numpy/dtype_api.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "boundary/ref.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/models.hpp"
#include "numpy/compact.hpp"
#include "numpy/registry.hpp"
#include "numpy/strided.hpp"
#include "runtime/elements.hpp"

namespace qor::numpy {
namespace {

namespace compact = clifford::compact;

// What a compact ufunc keeps: its plan, and the texts and arrays NumPy keeps
// pointers to for the ufunc's life.
struct Compact {
  std::variant<std::monostate, compact::Product, compact::Selection, compact::Sandwich,
               compact::ModelSandwich>
      plan;
  std::string name;
  std::string doc;
  std::string signature;
  void* data[1] = {nullptr};

  std::size_t operands() const { return std::holds_alternative<compact::Selection>(plan) ? 2 : 3; }
  std::array<std::size_t, 3> sizes() const {
    if (const auto* p = std::get_if<compact::Product>(&plan))
      return {p->a_size(), p->b_size(), p->out_size()};
    if (const auto* s = std::get_if<compact::Selection>(&plan))
      return {s->in_size(), s->out_size(), 0};
    if (const auto* f = std::get_if<compact::ModelSandwich>(&plan))
      return {f->m_size(), f->x_size(), f->out_size()};
    const auto& w = std::get<compact::Sandwich>(plan);
    return {w.m_size(), w.x_size(), w.out_size()};
  }
  // Operations per element, for the batch's grain.
  std::size_t operations() const {
    if (const auto* p = std::get_if<compact::Product>(&plan)) return 3 * p->terms() + p->out_size();
    if (const auto* s = std::get_if<compact::Selection>(&plan)) return s->out_size();
    if (const auto* f = std::get_if<compact::ModelSandwich>(&plan))
      return 3 * f->terms() + compact::kCoordinates;
    const auto& w = std::get<compact::Sandwich>(plan);
    return 3 * w.terms() + w.out_size();
  }
};

const Compact& compact_of(PyArrayMethod_Context* context) {
  auto* ufunc = reinterpret_cast<PyUFuncObject*>(context->caller);
  return *static_cast<const Compact*>(ufunc->data[0]);
}

// Whether elements depend on each other: an output that every element writes
// (batch stride 0), or an output whose memory meets an input's other than
// element for element with the same layout.
bool in_order(char* const* data, const npy_intp* strides, std::size_t n, int nin,
              const std::array<std::size_t, 3>& sizes) {
  if (n <= 1) return false;
  const int nargs = nin + 1;
  const auto extent = [&](int k) {
    const npy_intp core = strides[nargs + k];
    const Extent batch = extent_of(data[k], strides[k], n, sizeof(double));
    const Extent vec = extent_of(data[k], core, sizes[static_cast<std::size_t>(k)], sizeof(double));
    const Extent last = extent_of(data[k] + (n - 1) * strides[k], core,
                                  sizes[static_cast<std::size_t>(k)], sizeof(double));
    return Extent{std::min({batch.lo, vec.lo, last.lo}), std::max({batch.hi, vec.hi, last.hi})};
  };
  const int out = nin;
  if (strides[out] == 0) return true;
  const Extent written = extent(out);
  for (int k = 0; k < nin; ++k) {
    const bool same = data[k] == data[out] && strides[k] == strides[out] &&
                      strides[nargs + k] == strides[nargs + out];
    if (!same && overlaps(written, extent(k))) return true;
  }
  return false;
}

// One piece of a batch: four elements at a time through the lanes of the
// plan, each operand's coefficients interleaved lane by lane, then the rest
// one at a time. Every element's bits are those of its own product either way.
class Piece {
 public:
  Piece(const Compact& c, char* const* data, LoopArgs strides,
        const compact::FixedSandwich* fixed = nullptr)
      : c_(c),
        data_(data),
        strides_(strides),
        nin_(static_cast<int>(c.operands()) - 1),
        fixed_(fixed) {
    const std::array<std::size_t, 3> sizes = c.sizes();
    in0_ = sizes[0];
    in1_ = nin_ == 2 ? sizes[1] : 0;
    out_ = sizes[static_cast<std::size_t>(nin_)];
    if (const auto* w = std::get_if<compact::Sandwich>(&c.plan)) extra_ = w->scratch_size();
    if (const auto* f = std::get_if<compact::ModelSandwich>(&c.plan)) extra_ = f->scratch_size();
    // One allocation per piece: the operands, the result and a sandwich's
    // intermediate, each room for four elements.
    scratch_.resize(compact::kLanes * (in0_ + in1_ + out_ + extra_));
  }

  void run(std::size_t lo, std::size_t hi) {
    std::size_t i = lo;
    // A product on the dense kernel takes one element at a time.
    const auto* p = std::get_if<compact::Product>(&c_.plan);
    const bool lanes = p == nullptr || !p->dense();
    for (; lanes && hi - i >= compact::kLanes; i += compact::kLanes) four(i);
    if (p != nullptr && p->dense()) {
      for (; i < hi; ++i) dense_one(*p, i);
    }
    for (; i < hi; ++i) one(i);
  }

 private:
  static constexpr std::size_t L = compact::kLanes;

  const char* element(int k, std::size_t i) const { return at_index(data_[k], strides_[k], i); }
  npy_intp core_step(int k) const { return strides_[nin_ + 1 + k]; }

  void four(std::size_t i) {
    double* const a = scratch_.data();
    double* const b = a + L * in0_;
    double* const result = b + L * in1_;
    double* const middle = result + L * out_;
    const npy_intp step0 = core_step(0), step1 = core_step(1);
    const std::size_t size0 = in0_, size1 = in1_;
    const bool gather0 = fixed_ == nullptr, gather1 = nin_ == 2;
    for (std::size_t l = 0; l < L; ++l) {
      // A fixed m is read once, for the whole batch.
      if (gather0) gather_lane(element(0, i + l), step0, size0, a + l);
      if (gather1) gather_lane(element(1, i + l), step1, size1, b + l);
    }
    const auto* model = std::get_if<compact::ModelSandwich>(&c_.plan);
    if (fixed_ != nullptr && model != nullptr) {
      model->apply_lanes(*fixed_, b, result, middle);
    } else if (fixed_ != nullptr) {
      fixed_->apply_lanes(b, result, middle);
    } else if (const auto* s = std::get_if<compact::Selection>(&c_.plan)) {
      s->apply_lanes(a, result);
    } else if (const auto* p = std::get_if<compact::Product>(&c_.plan)) {
      p->apply_lanes(a, b, result);
    } else if (model != nullptr) {
      model->apply_lanes(a, b, result, middle);
    } else {
      std::get<compact::Sandwich>(c_.plan).apply_lanes(a, b, result, middle);
    }
    // Every input is read before any output is written, so an output that is
    // an input, element for element, gets the right results.
    // (Steps and sizes in locals: a store through char* may alias the members.)
    char* const base = data_[nin_];
    const npy_intp batch_step = strides_[nin_], step = core_step(nin_);
    const std::size_t length = out_;
    for (std::size_t l = 0; l < L; ++l) {
      char* const po = at_index(base, batch_step, i + l);
      for (std::size_t k = 0; k < length; ++k)
        store(po + static_cast<npy_intp>(k) * step, result[L * k + l]);
    }
  }

  void one(std::size_t i) {
    double* const a = scratch_.data();
    double* const b = a + in0_;
    double* const result = b + in1_;
    double* const middle = result + out_;
    gather_lane(element(0, i), core_step(0), in0_, a, 1);
    if (nin_ == 2) gather_lane(element(1, i), core_step(1), in1_, b, 1);
    if (const auto* s = std::get_if<compact::Selection>(&c_.plan)) {
      s->apply(a, result);
    } else if (const auto* p = std::get_if<compact::Product>(&c_.plan)) {
      p->apply(a, b, result);
    } else if (const auto* f = std::get_if<compact::ModelSandwich>(&c_.plan)) {
      f->apply(a, b, result, middle);
    } else {
      std::get<compact::Sandwich>(c_.plan).apply(a, b, result, middle);
    }
    char* const po = at_index(data_[nin_], strides_[nin_], i);
    for (std::size_t k = 0; k < out_; ++k)
      store(po + static_cast<npy_intp>(k) * core_step(nin_), result[k]);
  }

  // A product on the dense kernel reads contiguous operands where they lie and writes a
  // contiguous result in place when it meets neither operand: the kernel reads both while it
  // writes.
  void dense_one(const compact::Product& p, std::size_t i) {
    double* const a = scratch_.data();
    double* const b = a + in0_;
    double* const result = b + in1_;
    const char* const pa = element(0, i);
    const char* const pb = element(1, i);
    char* const po = at_index(data_[nin_], strides_[nin_], i);
    const auto contiguous = [&](int k, std::size_t length) {
      return length <= 1 || core_step(k) == static_cast<npy_intp>(sizeof(double));
    };
    const double* const va = contiguous(0, in0_) ? reinterpret_cast<const double*>(pa)
                                                 : (gather_lane(pa, core_step(0), in0_, a, 1), a);
    const double* const vb = contiguous(1, in1_) ? reinterpret_cast<const double*>(pb)
                                                 : (gather_lane(pb, core_step(1), in1_, b, 1), b);
    const Extent written = extent_of(po, core_step(nin_), out_, sizeof(double));
    const bool direct = contiguous(nin_, out_) &&
                        !overlaps(written, extent_of(pa, core_step(0), in0_, sizeof(double))) &&
                        !overlaps(written, extent_of(pb, core_step(1), in1_, sizeof(double)));
    if (direct) {
      p.apply(va, vb, reinterpret_cast<double*>(po));
      return;
    }
    p.apply(va, vb, result);
    for (std::size_t k = 0; k < out_; ++k)
      store(po + static_cast<npy_intp>(k) * core_step(nin_), result[k]);
  }

  // `length` doubles `step` bytes apart from p, to every `spacing`-th double of out.
  static void gather_lane(const char* p, npy_intp step, std::size_t length, double* out,
                          std::size_t spacing = L) {
    if (step == static_cast<npy_intp>(sizeof(double))) {
      for (std::size_t k = 0; k < length; ++k)
        out[spacing * k] = load(p + static_cast<npy_intp>(k * sizeof(double)));
      return;
    }
    for (std::size_t k = 0; k < length; ++k)
      out[spacing * k] = load(p + static_cast<npy_intp>(k) * step);
  }

  const Compact& c_;
  char* const* data_;
  LoopArgs strides_;
  int nin_;
  const compact::FixedSandwich* fixed_;
  std::size_t in0_ = 0, in1_ = 0, out_ = 0, extra_ = 0;
  std::vector<double> scratch_;
};

int compact_loop(PyArrayMethod_Context* context, char* const* data, LoopArgs dimensions,
                 LoopArgs strides, NpyAuxData*) {
  const Compact& c = compact_of(context);
  const auto n = static_cast<std::size_t>(dimensions[0]);
  const int nin = static_cast<int>(c.operands()) - 1;
  return guarded(c.name.c_str(), [&] {
    // One m for the whole batch (stride 0): its share of every term is made once.
    std::optional<compact::FixedSandwich> fixed;
    const compact::Sandwich* sandwich = nullptr;
    if (const auto* w = std::get_if<compact::Sandwich>(&c.plan)) sandwich = w;
    if (const auto* f = std::get_if<compact::ModelSandwich>(&c.plan)) sandwich = &f->sandwich();
    if (sandwich != nullptr && strides[0] == 0 && n >= compact::kLanes && sandwich->fixable()) {
      std::vector<double> m(sandwich->m_size());
      for (std::size_t k = 0; k < m.size(); ++k)
        m[k] = load(data[0] + static_cast<npy_intp>(k) * strides[nin + 1]);
      fixed.emplace(*sandwich, m.data());
    }
    const compact::FixedSandwich* const shared = fixed ? &*fixed : nullptr;
    const auto body = [&](std::size_t lo, std::size_t hi) {
      Piece(c, data, strides, shared).run(lo, hi);
    };
    run_elements(n, body, ElementCost{c.operations()}, in_order(data, strides, n, nin, c.sizes()));
  });
}

// ---------------------------------------------------------------------------
// Factories

constexpr const char* kCapsuleName = "qor_numpy.compact";

void destroy(PyObject* capsule) {
  delete static_cast<Compact*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// A tuple of blade bitmasks (ints below 2**59).
bool read_blades(PyObject* obj, std::vector<compact::Bits>& out, const char* what) {
  const Ref seq = Ref::steal(PySequence_Tuple(obj));
  if (!seq) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(seq.get(), i));
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v >> clifford::kMaxGenerators != 0) {
      PyErr_Format(PyExc_ValueError, "%s: blade %llu is past the largest algebra's blades", what,
                   v);
      return false;
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  return true;
}

bool read_bytes(PyObject* obj, std::vector<std::int8_t>& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  out.assign(data, data + size);
  return true;
}

// The one float64 loop of a compact gufunc, for one or two inputs.
constexpr LoopDef kUnaryLoops[] = {{&compact_loop, {NPY_DOUBLE, NPY_DOUBLE}}};
constexpr LoopDef kBinaryLoops[] = {{&compact_loop, {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE}}};

// The gufunc of a plan: fixed core dimensions, its loop and the promoter every
// other qor_numpy ufunc has. The ufunc owns the plan, through a capsule.
PyObject* make_compact_ufunc(std::unique_ptr<Compact> c) {
  const std::array<std::size_t, 3> sizes = c->sizes();
  const int nin = static_cast<int>(c->operands()) - 1;
  // "(a),(b)->(out)", the sizes fixed.
  std::string& signature = c->signature;
  for (int k = 0; k <= nin; ++k) {
    signature.append(k == 0 ? "(" : k == nin ? ")->(" : "),(");
    signature.append(std::to_string(sizes[static_cast<std::size_t>(k)]));
  }
  signature.append(")");
  c->data[0] = c.get();
  Compact* const raw = c.get();
  Ref capsule = Ref::steal(PyCapsule_New(raw, kCapsuleName, &destroy));
  if (!capsule) return nullptr;
  static_cast<void>(c.release());  // the capsule owns it now
  const UfuncDef def = {
      .name = raw->name.c_str(),
      .doc = raw->doc.c_str(),
      .nin = nin,
      .nout = 1,
      .signature = raw->signature.c_str(),
      .loops =
          nin == 1 ? std::span<const LoopDef>(kUnaryLoops) : std::span<const LoopDef>(kBinaryLoops),
      .promoter = nin == 1 ? &promote<2, -1> : &promote<3, -1>,
      .data = raw->data,
  };
  Ref ufunc = make_ufunc(def);
  if (!ufunc) return nullptr;
  // The ufunc keeps the capsule, and with it the plan and the texts NumPy
  // points at, for its life (a ufunc releases its obj when it goes).
  reinterpret_cast<PyUFuncObject*>(ufunc.get())->obj = capsule.release();
  return ufunc.release();
}

// Builds a plan, turning a kernel's refusal into a ValueError.
template <class Make>
PyObject* make_plan(const char* name, const char* doc, Make&& make) {
  auto c = std::make_unique<Compact>();
  c->name = name;
  c->doc = doc;
  try {
    make(*c);
  } catch (const Failure& f) {
    PyErr_Format(PyExc_ValueError, "%s: %s", name, f.message.c_str());
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return make_compact_ufunc(std::move(c));
}

// A leading argument that names an enumerator by its number: 0 to `last`,
// anything else refused as an unknown `what`.
struct Code {
  const char* what;
  int last;
};

// What a plan over two operands is built from: the code where the call takes
// one, the algebra's signature, and the blade sets of both operands and of the
// result.
struct TwoOperands {
  int code = 0;
  std::vector<std::int8_t> sig;
  std::vector<compact::Bits> a, b, out;
};

// A factory over two operands: args are ([code,] signature, a, b, out, name,
// doc), `format` their PyArg_ParseTuple format, with the leading "i" exactly
// when `code` is given; `make` places the plan from what was read.
template <class Make>
PyObject* two_operand_plan(PyObject* args, const char* format, std::optional<Code> code,
                           Make&& make) {
  TwoOperands t;
  PyObject *sig_obj, *a_obj, *b_obj, *out_obj;
  const char *name, *doc;
  const int parsed =
      code
          ? PyArg_ParseTuple(args, format, &t.code, &sig_obj, &a_obj, &b_obj, &out_obj, &name, &doc)
          : PyArg_ParseTuple(args, format, &sig_obj, &a_obj, &b_obj, &out_obj, &name, &doc);
  if (!parsed) return nullptr;
  if (code && (t.code < 0 || t.code > code->last)) {
    // The function's name is the format's, after its ':'.
    PyErr_Format(PyExc_ValueError, "%s: unknown %s %d", std::strchr(format, ':') + 1, code->what,
                 t.code);
    return nullptr;
  }
  if (!read_bytes(sig_obj, t.sig) || !read_blades(a_obj, t.a, name) ||
      !read_blades(b_obj, t.b, name) || !read_blades(out_obj, t.out, name))
    return nullptr;
  return make_plan(name, doc, [&](Compact& c) { make(c, t); });
}

}  // namespace

PyObject* compact_product(PyObject*, PyObject* args) {
  return two_operand_plan(args, "iOOOOss:_compact_product",
                          Code{"operation", static_cast<int>(compact::Operation::scalar)},
                          [](Compact& c, const TwoOperands& t) {
                            c.plan.emplace<compact::Product>(
                                t.sig, t.a, t.b, t.out, static_cast<compact::Operation>(t.code));
                          });
}

PyObject* compact_sandwich(PyObject*, PyObject* args) {
  return two_operand_plan(args, "OOOOss:_compact_sandwich", std::nullopt,
                          [](Compact& c, const TwoOperands& t) {
                            c.plan.emplace<compact::Sandwich>(t.sig, t.a, t.b, t.out);
                          });
}

PyObject* compact_model(PyObject*, PyObject* args) {
  return two_operand_plan(args, "iOOOOss:_compact_model",
                          Code{"model", static_cast<int>(compact::Model::conformal_points)},
                          [](Compact& c, const TwoOperands& t) {
                            c.plan.emplace<compact::ModelSandwich>(
                                static_cast<compact::Model>(t.code), t.sig, t.a, t.b, t.out);
                          });
}

PyObject* compact_selection(PyObject*, PyObject* args) {
  PyObject *in_obj, *out_obj, *flip_obj;
  const char *name, *doc;
  if (!PyArg_ParseTuple(args, "OOOss:_compact_selection", &in_obj, &out_obj, &flip_obj, &name,
                        &doc))
    return nullptr;
  std::vector<compact::Bits> in, out;
  std::vector<std::int8_t> flip_bytes;
  if (!read_blades(in_obj, in, name) || !read_blades(out_obj, out, name) ||
      !read_bytes(flip_obj, flip_bytes))
    return nullptr;
  const std::vector<bool> flip(flip_bytes.begin(), flip_bytes.end());
  return make_plan(name, doc,
                   [&](Compact& c) { c.plan.emplace<compact::Selection>(in, out, flip); });
}

}  // namespace qor::numpy
