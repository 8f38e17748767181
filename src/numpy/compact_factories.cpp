// The factories of the compact multivector gufuncs: each reads its arguments
// and makes the gufunc of one plan (a product, a selection or a sandwich over
// fixed blade sets), with core dimensions fixed to the sets' sizes, so NumPy
// refuses a wrong last axis before any output exists. The plan lives in a
// capsule that the ufunc owns; its loop (compact_loop.cpp) finds the plan
// through the ufunc's data pointer.
#include "numpy/loop.hpp"

#include <numpy/dtype_api.h>
#include <numpy/ufuncobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boundary/ref.hpp"
#include "kernels/clifford/clifford.hpp"
#include "kernels/clifford/compact.hpp"
#include "kernels/clifford/compact_plan.hpp"
#include "kernels/clifford/models.hpp"
#include "kernels/clifford/versors.hpp"
#include "numpy/blades.hpp"
#include "numpy/compact.hpp"
#include "numpy/compact_loop.hpp"
#include "numpy/registry.hpp"

namespace qor::numpy {
namespace {

namespace compact = clifford::compact;

constexpr const char* kCapsuleName = "qor_numpy.compact";

void destroy(PyObject* capsule) {
  delete static_cast<CompactUfunc*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

bool read_bytes(PyObject* obj, std::vector<std::int8_t>& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  out.assign(data, data + size);
  return true;
}

// The loops of a compact gufunc, for one, two or three inputs: float64, then float32 where the
// plan runs in float32 (a model's sandwich is float64 only).
constexpr LoopDef kUnaryLoops[] = {{&compact_loop, {NPY_DOUBLE, NPY_DOUBLE}},
                                   {&compact_loop_float32, {NPY_FLOAT, NPY_FLOAT}}};
constexpr LoopDef kBinaryLoops[] = {{&compact_loop, {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE}},
                                    {&compact_loop_float32, {NPY_FLOAT, NPY_FLOAT, NPY_FLOAT}}};
constexpr LoopDef kTernaryLoops[] = {
    {&compact_loop, {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE}},
    {&compact_loop_float32, {NPY_FLOAT, NPY_FLOAT, NPY_FLOAT, NPY_FLOAT}}};

// The gufunc of a plan: fixed core dimensions, its loop and the promoter every
// other qor_numpy ufunc has. The ufunc owns the plan, through a capsule.
PyObject* make_compact_ufunc(std::unique_ptr<CompactUfunc> c) {
  const compact::AnyPlan& plan = c->plan;
  const int nin = static_cast<int>(plan.inputs());
  // "(a),(b)->(out)", the sizes fixed; a third input is one double per element, "()".
  std::string& signature = c->signature;
  for (int k = 0; k <= nin; ++k) {
    signature.append(k == 0 ? "(" : k == nin ? ")->(" : "),(");
    const auto size = k < nin ? plan.size(static_cast<std::size_t>(k)) : plan.out_size();
    if (k != 2 || k == nin) signature.append(std::to_string(size));
  }
  signature.append(")");
  c->data[0] = c.get();
  CompactUfunc* const raw = c.get();
  Ref capsule = Ref::steal(PyCapsule_New(raw, kCapsuleName, &destroy));
  if (!capsule) return nullptr;
  static_cast<void>(c.release());  // the capsule owns it now
  const UfuncDef def = {
      .name = raw->name.c_str(),
      .doc = raw->doc.c_str(),
      .nin = nin,
      .nout = 1,
      .signature = raw->signature.c_str(),
      .loops = std::span<const LoopDef>(nin == 1   ? kUnaryLoops
                                        : nin == 2 ? kBinaryLoops
                                                   : kTernaryLoops)
                   .first(plan.float32() ? 2 : 1),
      .promoter = plan.float32() ? (nin == 1   ? &promote_float32<2>
                                    : nin == 2 ? &promote_float32<3>
                                               : &promote_float32<4>)
                                 : (nin == 1   ? &promote<2, -1>
                                    : nin == 2 ? &promote<3, -1>
                                               : &promote<4, -1>),
      .data = raw->data,
      .floating_point_errors = raw->reports_flags,
  };
  Ref ufunc = make_ufunc(def);
  if (!ufunc) return nullptr;
  // The ufunc keeps the capsule, and with it the plan and the texts NumPy
  // points at, for its life (a ufunc releases its obj when it goes).
  reinterpret_cast<PyUFuncObject*>(ufunc.get())->obj = capsule.release();
  return ufunc.release();
}

// Builds a plan (`make` returns it), turning a kernel's refusal into a
// ValueError.
template <class Make>
PyObject* make_plan(const char* name, const char* doc, Make&& make, bool reports_flags = false) {
  std::unique_ptr<CompactUfunc> c;
  try {
    c = std::make_unique<CompactUfunc>(make(), name, doc);
    c->reports_flags = reports_flags;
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
// when `code` is given; `make` makes the plan from what was read.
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
  return make_plan(name, doc, [&] { return make(t); });
}

}  // namespace

PyObject* compact_product(PyObject*, PyObject* args) {
  return two_operand_plan(args, "iOOOOss:_compact_product",
                          Code{"operation", static_cast<int>(compact::Operation::regressive)},
                          [](const TwoOperands& t) {
                            return compact::AnyPlan(compact::Product(
                                t.sig, t.a, t.b, t.out, static_cast<compact::Operation>(t.code)));
                          });
}

PyObject* compact_sandwich(PyObject*, PyObject* args) {
  return two_operand_plan(args, "OOOOss:_compact_sandwich", std::nullopt, [](const TwoOperands& t) {
    return compact::AnyPlan(compact::Sandwich(t.sig, t.a, t.b, t.out));
  });
}

PyObject* compact_model(PyObject*, PyObject* args) {
  return two_operand_plan(args, "iOOOOss:_compact_model",
                          Code{"model", static_cast<int>(compact::Model::conformal_points)},
                          [](const TwoOperands& t) {
                            return compact::AnyPlan(compact::ModelSandwich(
                                static_cast<compact::Model>(t.code), t.sig, t.a, t.b, t.out));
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
  return make_plan(name, doc, [&] { return compact::AnyPlan(compact::Selection(in, out, flip)); });
}

PyObject* compact_complement(PyObject*, PyObject* args) {
  int kind = 0;
  PyObject *sig_obj, *in_obj, *out_obj;
  const char *name, *doc;
  if (!PyArg_ParseTuple(args, "iOOOss:_compact_complement", &kind, &sig_obj, &in_obj, &out_obj,
                        &name, &doc))
    return nullptr;
  if (kind < 0 || kind > static_cast<int>(compact::Complement::polarity)) {
    PyErr_Format(PyExc_ValueError, "_compact_complement: unknown complement %d", kind);
    return nullptr;
  }
  std::vector<std::int8_t> sig;
  std::vector<compact::Bits> in, out;
  if (!read_bytes(sig_obj, sig) || !read_blades(in_obj, in, name) ||
      !read_blades(out_obj, out, name))
    return nullptr;
  // An undefined complement (a degenerate polarity) is the caller's error, refused here.
  if (const char* refused =
          compact::complement_refusal(static_cast<compact::Complement>(kind), sig)) {
    PyErr_Format(PyExc_ValueError, "%s: %s", name, refused);
    return nullptr;
  }
  return make_plan(name, doc, [&] {
    return compact::AnyPlan(
        compact::complement(static_cast<compact::Complement>(kind), sig, in, out));
  });
}

PyObject* compact_sum(PyObject*, PyObject* args) {
  int subtract = 0;
  PyObject *a_obj, *b_obj, *out_obj;
  const char *name, *doc;
  if (!PyArg_ParseTuple(args, "pOOOss:_compact_sum", &subtract, &a_obj, &b_obj, &out_obj, &name,
                        &doc))
    return nullptr;
  std::vector<compact::Bits> a, b, out;
  if (!read_blades(a_obj, a, name) || !read_blades(b_obj, b, name) ||
      !read_blades(out_obj, out, name))
    return nullptr;
  return make_plan(name, doc,
                   [&] { return compact::AnyPlan(compact::Sum(a, b, out, subtract != 0)); });
}

PyObject* compact_versor(PyObject*, PyObject* args) {
  int kind = 0;
  PyObject *sig_obj, *sets_obj;
  const char *name, *doc;
  if (!PyArg_ParseTuple(args, "iOO!ss:_compact_versor", &kind, &sig_obj, &PyTuple_Type, &sets_obj,
                        &name, &doc))
    return nullptr;
  if (kind < 0 || kind > static_cast<int>(compact::Versor::distance)) {
    PyErr_Format(PyExc_ValueError, "_compact_versor: unknown sequence %d", kind);
    return nullptr;
  }
  std::vector<std::int8_t> sig;
  if (!read_bytes(sig_obj, sig)) return nullptr;
  std::vector<std::vector<compact::Bits>> sets(
      static_cast<std::size_t>(PyTuple_GET_SIZE(sets_obj)));
  for (std::size_t k = 0; k < sets.size(); ++k)
    if (!read_blades(PyTuple_GET_ITEM(sets_obj, static_cast<Py_ssize_t>(k)), sets[k], name))
      return nullptr;
  // Its divisions and roots of a null value raise flags that NumPy reports under np.errstate.
  return make_plan(
      name, doc,
      [&] {
        return compact::AnyPlan(compact::Fused(static_cast<compact::Versor>(kind), sig, sets));
      },
      true);
}

}  // namespace qor::numpy
