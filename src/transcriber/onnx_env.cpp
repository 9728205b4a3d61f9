#include "transcriber/onnx_env.h"

#include <cstdlib>

#include "common/log.h"

namespace quorvel {

namespace {

constexpr const char* kOnnxEnvLog = "quorvel_lib::transcriber::onnx";

void forward_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                 const char* message) {
  log::Level level = log::Level::Debug;
  switch (severity) {
    case ORT_LOGGING_LEVEL_FATAL:
    case ORT_LOGGING_LEVEL_ERROR: level = log::Level::Error; break;
    case ORT_LOGGING_LEVEL_WARNING: level = log::Level::Warn; break;
    case ORT_LOGGING_LEVEL_INFO: level = log::Level::Info; break;
    default: break;
  }
  log::log(level, kOnnxEnvLog, "[{}] {}", category ? category : "", message ? message : "");
}

// ONNX Runtime's telemetry would otherwise keep a device id and an event database under
// ~/.cache/Microsoft and send usage events away; nothing of this program leaves the machine unasked.
// The library reads the variable when its environment is created, so it is set while the process
// still has one thread: before main, in every program that can create that environment.
__attribute__((constructor)) void keep_onnx_runtime_to_itself() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

}  // namespace

// Neither the environment nor the memory description is ever destroyed: nothing may call into
// ONNX Runtime once main has returned, and the library frees its own state when it is unloaded.
Ort::Env& onnx_env() {
  static Ort::Env& env = [] () -> Ort::Env& {
    auto* created = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "quorvel", forward_log, nullptr);
    created->DisableTelemetryEvents();
    return *created;
  }();
  return env;
}

Ort::SessionOptions cpu_session_options(int intra_op_threads, bool spin) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  options.SetIntraOpNumThreads(intra_op_threads);
  options.SetInterOpNumThreads(1);
  if (!spin) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return options;
}

const Ort::MemoryInfo& onnx_cpu_memory() {
  static const Ort::MemoryInfo& info = *new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  return info;
}

std::string_view onnx_element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "32-bit float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "64-bit float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "16-bit float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "64-bit integer";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "32-bit integer";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "16-bit integer";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "8-bit integer";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "8-bit unsigned integer";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "boolean";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

}  // namespace quorvel
