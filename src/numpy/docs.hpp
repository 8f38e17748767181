// The numpydoc docstrings of qor_numpy: its module and its functions. NumPy
// puts a ufunc's call signature above its text; spectral_flow's carries its
// own text signature (spectral_flow.hpp). The examples run as doctests.
#pragma once

#include <cstddef>

#include "boundary/doc.hpp"

namespace qor::numpy::docs {

// Room for the longest of the texts with its sections.
inline constexpr std::size_t kCapacity = 2048;

// The headings, each after the blank line that ends the section before it;
// every example starts from the same import.
inline constexpr char kParameters[] = "\nParameters\n----------\n";
// The leading newline gives a blank line only because the text put before it already ends in a
// newline of its own; without that ending, the heading would still start a line but would touch
// the previous section.
inline constexpr char kReturns[] = "\nReturns\n-------\n";
// The underline is as long as the word above it, six dashes here. numpydoc takes a title as a
// section only if the dashes are at least that long, so changing a heading means changing its
// underline.
inline constexpr char kRaises[] = "\nRaises\n------\n";
// The entries under this heading have the form "name : description", which numpydoc parses to make
// the name a reference.
inline constexpr char kSeeAlso[] = "\nSee Also\n--------\n";
// It ends right after the import, so an example text must begin with its own ">>> " prompt. The
// doctest names np and qn come from here, and an example that needs another module has to bring it
// in itself.
inline constexpr char kExamples[] =
    "\nExamples\n--------\n>>> import numpy as np, qor_numpy as qn\n";
// What every ufunc takes besides its operands and out=.
inline constexpr char kUfuncKeywords[] =
    "**kwargs\n"
    "    For the other keyword-only arguments, see NumPy's ufunc documentation.\n";

// A function's text by section: the summary (with its extended description),
// then each section's entries without its heading.
struct Sections {
  // One line first, then a blank line and the extended description, as tools show the first line
  // alone. It must end with a newline, since the Parameters heading supplies just one more.
  const char* summary;
  // Ends with a newline, because either the shared keyword entry or the next heading is put
  // directly after it. A ufunc lists its operands under NumPy's own names, x1, x2 and so on, with
  // out last.
  const char* parameters;
  // Shapes are written as expressions on the arguments, so that a reader can evaluate them for
  // their own inputs.
  const char* returns;
  // Exception names stand at the margin with their conditions indented by four spaces, the same
  // layout as a parameter and its description.
  const char* raises;
  // Functions of this module are named bare, and those of the list API with their module in front.
  const char* see_also;
  // The last text put, so it needs no final newline. What follows a prompt is compared with the
  // real output character by character, padding inside arrays included.
  const char* examples;
};

// Concatenates the sections in numpydoc's order, at compile time because it is consteval. Every
// field is put without a test for absence, and a heading goes out whatever its section holds, so
// each caller must set all six fields; one left out of the braces would be a null pointer.
// more_parameters comes between the function's own parameters and the Returns heading, so it reads
// as further entries of the same section.
consteval DocText<kCapacity> numpydoc(const Sections& s, const char* more_parameters) {
  DocWriter<kCapacity> w;
  w.put(s.summary);
  w.put(kParameters);
  w.put(s.parameters);
  w.put(more_parameters);
  w.put(kReturns);
  w.put(s.returns);
  w.put(kRaises);
  w.put(s.raises);
  w.put(kSeeAlso);
  w.put(s.see_also);
  w.put(kExamples);
  w.put(s.examples);
  return w.done();
}

// For a function that is not a ufunc: the Parameters section holds just what s lists, as NumPy's
// ufunc keywords do not apply to it.
consteval DocText<kCapacity> function_doc(const Sections& s) { return numpydoc(s, ""); }
// The shared keyword entry lands after the last parameter in s, which is out in each ufunc's text
// here, so a ufunc's own text must not repeat it.
consteval DocText<kCapacity> ufunc_doc(const Sections& s) { return numpydoc(s, kUfuncKeywords); }

// A module has no parameters or return value, so the overview carries its own Functions and
// Classes headings, underlined by hand. It must end with a newline for the Examples heading to be
// set off by a blank line.
consteval DocText<kCapacity> module_doc(const char* overview, const char* examples) {
  DocWriter<kCapacity> w;
  w.put(overview);
  w.put(kExamples);
  w.put(examples);
  return w.done();
}

// The function and class lists are plain text and must be updated by hand when the module gains or
// loses a name. In the first example rows 1 and 2 of the identity matrix are e1 and e2, and the 1
// at index 4 of the result says e1 * e2 = e4. The second uses __import__ because the shared import
// binds only np and qn.
inline constexpr auto module_text = module_doc(
    "The kernels of qor_spectral_core as NumPy universal functions.\n"
    "\n"
    "Each function computes over float64 arrays with NumPy's broadcasting,\n"
    "``out=``, ``where=`` and ``axes=``, and gives, element by element, the\n"
    "bits that the list API (``qor_spectral_core``) gives for the same inputs.\n"
    "The loops run without the interpreter lock, spread over the process's one\n"
    "worker pool (sized by ``QOR_NUM_THREADS``; see ``qor_runtime.worker_count``),\n"
    "and no result depends on the number of workers. Inputs of other dtypes are\n"
    "cast as NumPy casts (``same_kind``): integers and float32 become float64.\n"
    "Dask arrays may be passed as they are: each block is one call.\n"
    "\n"
    "Functions\n"
    "---------\n"
    "octonion_mul(a, b)\n"
    "    The octonion product, ``(8),(8)->(8)``.\n"
    "octonion_norm(v)\n"
    "    The Euclidean norm of vectors of any length, ``(n)->()``.\n"
    "norm_squared(v)\n"
    "    The squared norm of lattice points of any dimension, ``(n)->()``.\n"
    "geometric_product(a, b, signature)\n"
    "    The geometric product in the Clifford algebra of a signature,\n"
    "    ``(d),(d),(m)->(d)`` with ``d == 2**m``.\n"
    "spectral_flow_step(x, y)\n"
    "    One step of the spectral flow map, two outputs.\n"
    "spectral_flow(x0, y0, n_steps)\n"
    "    Whole trajectories of the spectral flow map.\n"
    "add(a, b)\n"
    "    The element-wise sum.\n"
    "\n"
    "Classes\n"
    "-------\n"
    "Algebra(signature)\n"
    "    A Clifford algebra's blades, and gufuncs over compact multivectors:\n"
    "    geometric, outer, contractions, sandwich, reverse, projections.\n"
    "BladeSet\n"
    "    The blades of a compact multivector array's last axis, in order.\n"
    "PGA(), CGA()\n"
    "    Cl(3,0,1): motors moving points; Cl(4,1): up, down, spheres.\n",
    ">>> qn.octonion_mul(np.eye(8)[1], np.eye(8)[2])\n"
    "array([0., 0., 0., 0., 1., 0., 0., 0.])\n"
    ">>> qn.__version__ == __import__(\"qor_runtime\").__version__\n"
    "True");

// The first two examples show the order of factors mattering: e1 * e2 is e4, while e2 * e1 is -e4.
// In the third, the operands have shapes (8, 1, 8) and (1, 8, 8); the loop axes (8, 1) and (1, 8)
// broadcast to (8, 8) and the core axis adds the last 8, giving the full multiplication table. The
// return shape indexes [..., 0] to drop that core axis before broadcasting.
inline constexpr auto octonion_mul = ufunc_doc(
    {.summary = "The octonion product a * b of every pair of 8-component vectors.\n"
                "\n"
                "Components are in the order 1, e1, ..., e7; the product is neither\n"
                "commutative nor associative.\n",
     .parameters = "x1, x2 : array_like\n"
                   "    The factors a and b: octonions along the last axis, 8 components each\n"
                   "    (the core dimension); the other axes broadcast against each other.\n"
                   "out : ndarray, optional\n"
                   "    A float64 array of the broadcast shape to write the products into.\n",
     .returns = "ndarray\n"
                "    float64, shape ``broadcast(x1[..., 0], x2[..., 0]).shape + (8,)``.\n",
     .raises = "ValueError\n"
               "    If the last axis of an operand is not 8 long, or the other axes do\n"
               "    not broadcast.\n"
               "TypeError\n"
               "    If an operand does not cast to float64 (complex, strings).\n",
     .see_also = "qor_spectral_core.octonion_mul_n : the same products of lists.\n",
     .examples = ">>> E = np.eye(8)\n"
                 ">>> qn.octonion_mul(E[1], E[2])\n"
                 "array([0., 0., 0., 0., 1., 0., 0., 0.])\n"
                 ">>> qn.octonion_mul(E[2], E[1])\n"
                 "array([ 0.,  0.,  0.,  0., -1.,  0.,  0.,  0.])\n"
                 ">>> qn.octonion_mul(E[:, None], E[None, :]).shape\n"
                 "(8, 8, 8)"});

inline constexpr auto octonion_norm = ufunc_doc(
    {.summary = "The Euclidean norm of every vector: the square root of its sum of squares.\n"
                "\n"
                "Vectors may have any length (an octonion has 8 components). The sum\n"
                "starts from -0.0, so the empty vector's norm is -0.0.\n",
     .parameters = "x : array_like\n"
                   "    Vectors along the last axis (or the axis named by ``axis=``).\n"
                   "out : ndarray, optional\n"
                   "    A float64 array of the loop shape to write the norms into.\n",
     .returns = "ndarray or numpy.float64\n"
                "    float64, shape ``x.shape[:-1]``; a scalar for a single vector.\n",
     .raises = "TypeError\n"
               "    If ``x`` does not cast to float64.\n",
     .see_also = "norm_squared : the sum of squares itself.\n"
                 "qor_spectral_core.octonion_norm_n : the same norms of lists.\n",
     .examples = ">>> qn.octonion_norm([3.0, 4.0])\n"
                 "np.float64(5.0)\n"
                 ">>> qn.octonion_norm(np.arange(16.0).reshape(2, 8))\n"
                 "array([11.83215957, 33.1662479 ])"});

// Both examples are E8 lattice vectors of squared norm 2: eight halves give 8 * 0.25, and (1, -1,
// 0, ...) gives 1 + 1. The first passes two points and gets an array; the second passes one point
// and gets a scalar.
inline constexpr auto norm_squared = ufunc_doc(
    {.summary = "The squared norm of every lattice point: its sum of squares.\n"
                "\n"
                "Points may have any dimension: 8 for E8, 24 for the Leech lattice. The\n"
                "sum starts from -0.0, so the empty point's is -0.0.\n",
     .parameters = "x : array_like\n"
                   "    Points along the last axis (or the axis named by ``axis=``).\n"
                   "out : ndarray, optional\n"
                   "    A float64 array of the loop shape to write the squared norms into.\n",
     .returns = "ndarray or numpy.float64\n"
                "    float64, shape ``x.shape[:-1]``; a scalar for a single point.\n",
     .raises = "TypeError\n"
               "    If ``x`` does not cast to float64.\n",
     .see_also = "octonion_norm : the square root of the same sum.\n"
                 "qor_spectral_core.e8_norms_squared_n : the same sums of lists.\n",
     .examples = ">>> qn.norm_squared(np.full((2, 8), 0.5))\n"
                 "array([2., 2.])\n"
                 ">>> qn.norm_squared([1.0, -1.0, 0, 0, 0, 0, 0, 0])\n"
                 "np.float64(2.0)"});

// In the first example index 1 (binary 01) is generator 0 and index 2 (binary 10) is generator 1,
// so their product sits at index 3 (binary 11). The second multiplies each basis blade by itself
// and keeps coefficient 0, the scalar part, under signature (1, -1): the unit gives 1, the
// generators 1 and -1, and their product -(1 * -1) = 1. Two signature entries require d = 4; the
// kernel's dimension is likewise 1 shifted left by the number of entries.
inline constexpr auto geometric_product = ufunc_doc(
    {.summary = "The geometric product a * b of every pair of multivectors.\n"
                "\n"
                "The algebra has one generator per signature entry: each squares to its\n"
                "entry (1, -1, 0, or any other int8 value as a scale). A multivector of m\n"
                "generators has d == 2**m coefficients, indexed by blade bitmask: bit i of\n"
                "the index says whether generator i is in the blade.\n",
     .parameters = "x1, x2 : array_like\n"
                   "    The factors a and b: multivectors along the last axis, d coefficients\n"
                   "    each; the other axes broadcast.\n"
                   "x3 : array_like of int\n"
                   "    The signature: m entries, read as int8 (an int8, int64 or uint64\n"
                   "    array; other integers are cast).\n"
                   "out : ndarray, optional\n"
                   "    A float64 array of the broadcast shape to write the products into.\n",
     .returns = "ndarray\n"
                "    float64, shape ``broadcast(x1[..., 0], x2[..., 0]).shape + (d,)``.\n",
     .raises = "ValueError\n"
               "    If d is not 2**m, a signature entry is outside -128..127, or the\n"
               "    loop axes do not broadcast.\n"
               "TypeError\n"
               "    If an operand does not cast (a float signature, complex multivectors).\n",
     .see_also = "qor_spectral_core.geometric_product_n : the same products of lists.\n",
     .examples = ">>> qn.geometric_product([0., 1., 0., 0.], [0., 0., 1., 0.], np.int8([1, 1]))\n"
                 "array([0., 0., 0., 1.])\n"
                 ">>> qn.geometric_product(np.eye(4), np.eye(4), np.int8([1, -1]))[:, 0]\n"
                 "array([ 1.,  1., -1.,  1.])"});

// The next x is b, not the raw y, so it is positive even where y was negative. The point (0.5, -2)
// shows this: b = 2, and the next y is exp(0.5) - ln(2) = 1.64872 - 0.69315 = 0.95557. The 1e-300
// floor matters at y = 0, where ln(b) is then about -690.8 instead of minus infinity. With x =
// 710, a is ln(710), so exp(a) comes back as about 710 rather than overflowing.
inline constexpr auto spectral_flow_step = ufunc_doc(
    {.summary = "One step of the spectral flow map: (x, y) -> (b, exp(a) - ln(b)).\n"
                "\n"
                "Here a is x, or ln(x) when x is above 709.78 (where exp would overflow),\n"
                "and b is y, or ``abs(y)`` (at least 1e-300) when y <= 0.\n",
     .parameters = "x1, x2 : array_like\n"
                   "    The points' x and y, broadcast against each other.\n"
                   "out : tuple of two ndarrays, optional\n"
                   "    float64 arrays of the broadcast shape for the next x and the next y.\n",
     .returns = "x1, y1 : ndarray or numpy.float64\n"
                "    The next point's coordinates, float64, of the broadcast shape.\n",
     .raises = "TypeError\n"
               "    If an operand does not cast to float64.\n",
     .see_also = "spectral_flow : many steps at once.\n"
                 "qor_spectral_core.spectral_flow_step : the same step of two floats.\n",
     .examples = ">>> qn.spectral_flow_step(0.0, 1.0)\n"
                 "(np.float64(1.0), np.float64(1.0))\n"
                 ">>> qn.spectral_flow_step(np.array([0.0, 0.5]), np.array([1.0, -2.0]))\n"
                 "(array([1., 2.]), array([1.        , 0.95557409]))"});

// The NaN rule is spelled out because IEEE arithmetic leaves open whose payload survives when both
// terms are NaN. The kernel settles it by returning a + a wherever a differs from itself. If only
// b is NaN, the ordinary sum applies and is NaN too.
inline constexpr auto add = ufunc_doc(
    {.summary = "The sum a + b of every pair, where a is NaN its NaN.\n"
                "\n"
                "Where a is NaN the result is that NaN with its sign and payload (a\n"
                "signalling NaN comes out quiet), whatever b is; elsewhere it is the IEEE\n"
                "sum.\n",
     .parameters = "x1, x2 : array_like\n"
                   "    The terms a and b, broadcast against each other.\n"
                   "out : ndarray, optional\n"
                   "    A float64 array of the broadcast shape to write the sums into.\n",
     .returns = "ndarray or numpy.float64\n"
                "    float64, of the broadcast shape.\n",
     .raises = "TypeError\n"
               "    If an operand does not cast to float64.\n",
     .see_also = "qor_spectral_core.add_n : the same sums of lists.\n",
     .examples = ">>> qn.add(np.arange(3.0), 0.5)\n"
                 "array([0.5, 1.5, 2.5])"});

// The number of points depends on the value of n_steps, not on an input's shape: 3 steps give 4
// rows, and 0 steps would give the start alone. In the example each row's x is the previous row's
// y, since every y there is positive: (1, 1) goes to (1, e - ln 1) = (1, 2.71828), then to
// (2.71828, e - ln e) = (2.71828, 1.71828). Five starts and 100 steps give (5, 101, 2).
inline constexpr auto spectral_flow_text = function_doc(
    {.summary = "The trajectory of every broadcast start (x0, y0) under the spectral flow map.\n"
                "\n"
                "Each trajectory is the start followed by n_steps steps of\n"
                "``spectral_flow_step``.\n",
     .parameters = "x0, y0 : array_like\n"
                   "    The starts, broadcast against each other; cast to float64 as the\n"
                   "    ufuncs cast (``same_kind``: ints, float32 and longdouble in, complex\n"
                   "    refused).\n"
                   "n_steps : int\n"
                   "    The number of steps, at least 0.\n",
     .returns = "ndarray\n"
                "    float64, shape ``broadcast(x0, y0).shape + (n_steps + 1, 2)``: point\n"
                "    k of each trajectory as (x, y).\n",
     .raises = "ValueError\n"
               "    If n_steps is negative, or x0 and y0 do not broadcast.\n"
               "TypeError\n"
               "    If n_steps is not an integer, or a start does not cast to float64.\n",
     .see_also = "spectral_flow_step : one step.\n"
                 "qor_spectral_core.spectral_flow_batch : the same trajectories of lists.\n",
     .examples = ">>> qn.spectral_flow(0.0, 1.0, 3)\n"
                 "array([[0.        , 1.        ],\n"
                 "       [1.        , 1.        ],\n"
                 "       [1.        , 2.71828183],\n"
                 "       [2.71828183, 1.71828183]])\n"
                 ">>> qn.spectral_flow(np.zeros(5), 1.0, 100).shape\n"
                 "(5, 101, 2)"});

}  // namespace qor::numpy::docs
