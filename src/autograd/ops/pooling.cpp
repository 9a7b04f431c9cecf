#include "autograd/ops/pooling.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "autograd/ops/op_support.h"
#include "autograd/threads/sample_loop.h"

namespace velquor::nn::autograd::ops {
namespace {

// The offsets [first, last) of a window row or column that fall inside the input, for a window
// starting at `start` (negative when it starts in the padding). Empty when none does.
struct Span {
  int first;
  int last;
};

Span inside(int start, int kernel_size, int extent) {
  return {std::max(0, -start), std::min(kernel_size, extent - start)};
}

// Calls visit(plane, cell, top, left, rows, cols) for every output cell of sample n, in scan
// order: `plane` is the channel plane's number (n x channels + c) in both input and output, `cell`
// the output cell's index within its plane, (top, left) the input position of the window's first
// cell, `rows` and `cols` its offsets inside the input. Input cell (top + kh, left + kw) is at
// (top + kh) x in_w + left + kw within its plane.
template <class Visit>
void for_each_window(const Window2d& w, int n, const Visit& visit) {
  const int out_h = w.out_h(), out_w = w.out_w();
  for (int c = 0; c < w.channels; ++c) {
    const int plane = n * w.channels + c;
    for (int oh = 0; oh < out_h; ++oh) {
      const int top = oh * w.stride - w.pad;
      const Span rows = inside(top, w.kernel_size, w.in_h);
      for (int ow = 0; ow < out_w; ++ow) {
        const int left = ow * w.stride - w.pad;
        visit(plane, oh * out_w + ow, top, left, rows, inside(left, w.kernel_size, w.in_w));
      }
    }
  }
}

// The forward's checks and output rule; returns N.
int prepare_forward(Pool2dOp& op, const char* name) {
  const Window2d w = op.window();
  check_window(w, name);
  const int batch = checked_batch(*op.x, w, name);
  resize_output(*op.out, {batch, w.out_sample()});
  return batch;
}

// The backward's checks, for an input that takes a gradient; returns N (x's first dimension now).
int checked_backward_batch(const Pool2dOp& op, const char* name) {
  const Window2d w = op.window();
  require_backward(window_fault(w) == nullptr, name);
  const int batch = batch_of(*op.x, w.in_sample());
  require_backward(batch >= 0, name);
  require_backward(op.x->grad.size() >= std::int64_t{batch} * w.in_sample(), name);
  require_backward(op.out->grad.size() == std::int64_t{batch} * w.out_sample(), name);
  return batch;
}

// A window cell visited, scalar and with bounds worked out per window, costs about as much as this
// many multiply-adds of a vectorised product (measured on the max-pool forward).
constexpr double kWindowVisitCost = 32;

// The work of one sample's pass that sizes its team, in multiply-adds (see kWindowVisitCost).
double window_visits(const Window2d& w) {
  return kWindowVisitCost * static_cast<double>(w.out_sample()) * w.kernel_size * w.kernel_size;
}

// Every window has k x k cells, padding included; widened so that a huge window cannot overflow.
float window_cells(const Window2d& w) {
  return static_cast<float>(std::int64_t{w.kernel_size} * w.kernel_size);
}

}  // namespace

void AvgPool2dOp::forward() {
  const int batch = prepare_forward(*this, "AvgPool2dOp");
  const Window2d w = window();
  const int in_plane = w.in_plane(), out_plane = w.out_plane();
  const float divisor = window_cells(w);
  const float* const in = x->data.data();
  float* const result = out->data.data();
  threads::for_each_sample(batch, window_visits(w), [&](int n, int) {
    for_each_window(w, n, [&](int plane, int cell, int top, int left, Span rows, Span cols) {
      const float* const image = in + plane * in_plane;
      float sum = 0.0f;
      for (int kh = rows.first; kh < rows.last; ++kh) {
        const int row = (top + kh) * w.in_w + left;
        for (int kw = cols.first; kw < cols.last; ++kw) sum += image[row + kw];
      }
      result[plane * out_plane + cell] = sum / divisor;
    });
  });
}

void AvgPool2dOp::backward() {
  if (!x->requires_grad) return;
  const int batch = checked_backward_batch(*this, "AvgPool2dOp");
  const Window2d w = window();
  const int in_plane = w.in_plane(), out_plane = w.out_plane();
  const float divisor = window_cells(w);
  const float* const g = out->grad.data();
  float* const xg = x->grad.data();
  threads::for_each_sample(batch, window_visits(w), [&](int n, int) {
    for_each_window(w, n, [&](int plane, int cell, int top, int left, Span rows, Span cols) {
      float* const image = xg + plane * in_plane;
      const float share = g[plane * out_plane + cell] / divisor;
      for (int kh = rows.first; kh < rows.last; ++kh) {
        const int row = (top + kh) * w.in_w + left;
        for (int kw = cols.first; kw < cols.last; ++kw) image[row + kw] += share;
      }
    });
  });
}

void MaxPool2dOp::forward() {
  const int batch = prepare_forward(*this, "MaxPool2dOp");
  const Window2d w = window();
  const int in_plane = w.in_plane(), out_plane = w.out_plane();
  if (batch > argmax_capacity) {
    argmax.resize(static_cast<std::size_t>(batch * w.out_sample()));
    argmax_capacity = batch;
  }
  const float* const in = x->data.data();
  float* const result = out->data.data();
  int* const chosen = argmax.data();
  threads::for_each_sample(batch, window_visits(w), [&](int n, int) {
    for_each_window(w, n, [&](int plane, int cell, int top, int left, Span rows, Span cols) {
      const float* const image = in + plane * in_plane;
      float best = -std::numeric_limits<float>::infinity();
      int position = -1;
      for (int kh = rows.first; kh < rows.last; ++kh) {
        const int row = (top + kh) * w.in_w + left;
        for (int kw = cols.first; kw < cols.last; ++kw) {
          if (image[row + kw] > best) {  // strict: the first maximum wins, a NaN never does
            best = image[row + kw];
            position = row + kw;
          }
        }
      }
      result[plane * out_plane + cell] = best;
      chosen[plane * out_plane + cell] = position;
    });
  });
}

void MaxPool2dOp::backward() {
  if (!x->requires_grad) return;
  const int batch = checked_backward_batch(*this, "MaxPool2dOp");
  require_backward(batch <= argmax_capacity, "MaxPool2dOp");
  const Window2d w = window();
  const int in_plane = w.in_plane(), out_plane = w.out_plane();
  const float* const g = out->grad.data();
  float* const xg = x->grad.data();
  const int* const chosen = argmax.data();
  threads::for_each_sample(batch, w.out_sample(), [&](int n, int) {
    for (int plane = n * w.channels; plane < (n + 1) * w.channels; ++plane) {
      const int first = plane * out_plane;
      float* const image = xg + plane * in_plane;
      for (int cell = first; cell < first + out_plane; ++cell) {
        if (chosen[cell] != -1) image[chosen[cell]] += g[cell];
      }
    }
  });
}

}  // namespace velquor::nn::autograd::ops
