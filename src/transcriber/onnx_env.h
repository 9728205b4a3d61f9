#pragma once
// The process's one ONNX Runtime environment and the session options every network of the
// transcriber runs with.

#include <string_view>

#include <onnxruntime_cxx_api.h>

namespace quorvel {

// Created on first use; ONNX Runtime's own log lines go to the program's log. Throws
// Ort::Exception when ONNX Runtime cannot start (the next call tries again).
Ort::Env& onnx_env();

// Options for a session on the default CPU provider (no execution provider is registered):
// layout-level graph optimisation, `intra_op_threads` threads inside an operator, one between
// operators. Without `spin` the pool's threads sleep as soon as a run ends instead of spinning for
// the next one: right for small networks run now and then on live audio, whose pools would
// otherwise keep cores busy between runs. Throws Ort::Exception.
Ort::SessionOptions cpu_session_options(int intra_op_threads, bool spin = true);

// Where input tensors that wrap our own buffers live.
const Ort::MemoryInfo& onnx_cpu_memory();

// How an error text names a tensor element type ("32-bit float").
std::string_view onnx_element_type_name(ONNXTensorElementDataType type);

}  // namespace quorvel
