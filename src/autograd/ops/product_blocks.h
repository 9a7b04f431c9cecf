#pragma once
// multiply: the engine's matrix products on row-major float views, out = op(a) op(b) or
// out += op(a) op(b), op being the identity or the transpose. One call may take several products,
// which then share one team of threads. Nothing is allocated by the engine; nothing is kept.
//
// NOTE [ Product blocks ]
// Eigen is built without its own threads (EIGEN_DONT_PARALLELIZE): its threaded product sums deep
// products in an order that depends on the team size, and its threads wait on each other between
// panels. A product of at least kThreadedMinWork multiply-adds is instead cut into blocks of the
// output, and each block is computed by Eigen's single-threaded product over the whole depth. The
// block shapes follow from the product's shape alone (their edges on Eigen's register tiles); the
// threads of one OpenMP team take the next block as they become free, so a stalled thread holds up
// at most its block, and the only wait is at the end of the team's region.
//
// Every element is summed in the same order whatever the team: Eigen splits the depth into panels
// whose size depends on the depth alone, and a block whose edges fall on its register tiles takes
// the same kernel path for every element as the whole product would. So the result is the same bit
// for bit for every thread count and equals one single-threaded Eigen product of the whole. Smaller
// products, and those with one row or one column, are one Eigen product on the calling thread.

#include <cstdint>
#include <initializer_list>

#include "autograd/ops/op_support.h"

namespace velquor::nn::autograd::ops {

enum class Operand { kAsIs, kTransposed };
enum class Update { kAssign, kAdd };

// out (=, +=) op(a) op(b): op(a) must have out's rows, op(b) out's columns, and their inner
// dimensions must agree; no dimension may be 0.
struct MatrixProduct {
  ConstMatrixMap a;
  Operand a_operand;
  ConstMatrixMap b;
  Operand b_operand;
  MatrixMap out;
  Update update;
};

// Computes every product, the large ones in one parallel region of a team no larger than the
// OpenMP runtime's maximum thread count. Inside a parallel region everything runs on the calling
// thread. The outputs must not overlap each other or any operand.
void multiply(std::initializer_list<MatrixProduct> products);

// The multiply-adds from which a product is cut into blocks; also the least work worth a thread.
#if defined(EIGEN_VECTORIZE_AVX)
inline constexpr double kThreadedMinWork = 1 << 20;
#else
inline constexpr double kThreadedMinWork = 1 << 18;
#endif

}  // namespace velquor::nn::autograd::ops
