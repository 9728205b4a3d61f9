#!/usr/bin/python3
"""Writes a tiny speaker-segmentation network with the input and output of the real one:
"input_values" (float, batch x 1 x samples) in, "logits" (float, batch x frames x 7, log-softmax) out.

Each frame covers HOP samples. The network takes the mean of a frame and scores class k by how
close that mean lies to k / 10, so a test picks the class of every frame by filling the frame with
that level: 0.0 is nobody, 0.1 speaker 0, 0.2 speaker 1, 0.3 speaker 2, 0.4 speakers 0 and 1, ...

Usage: make_segmentation_model.py <file> [--variant NAME]
  scripted      the network above
  no-logits     the same network with its output named "scores_out"
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HOP = 270
CLASSES = 7
SHARPNESS = 2000.0


def build(output_name):
    kernel = np.full((1, 1, HOP), 1.0 / HOP, dtype=np.float32)
    centres = (np.arange(CLASSES, dtype=np.float32) / 10.0).reshape(1, 1, CLASSES)
    initializers = [
        numpy_helper.from_array(kernel, "kernel"),
        numpy_helper.from_array(centres, "centres"),
        numpy_helper.from_array(np.array([-SHARPNESS], dtype=np.float32), "sharpness"),
    ]
    nodes = [
        # batch x 1 x frames: the mean of every frame
        helper.make_node("Conv", ["input_values", "kernel"], ["means"], kernel_shape=[HOP], strides=[HOP]),
        # batch x frames x 1
        helper.make_node("Transpose", ["means"], ["means_t"], perm=[0, 2, 1]),
        # batch x frames x 7: -(mean - centre)^2 * sharpness
        helper.make_node("Sub", ["means_t", "centres"], ["distance"]),
        helper.make_node("Mul", ["distance", "distance"], ["squared"]),
        helper.make_node("Mul", ["squared", "sharpness"], ["scores"]),
        helper.make_node("LogSoftmax", ["scores"], [output_name], axis=-1),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch", 1, "samples"])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, ["batch", "frames", CLASSES])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--variant", default="scripted", choices=["scripted", "no-logits"])
    args = parser.parse_args()
    name = "logits" if args.variant == "scripted" else "scores_out"
    onnx.save(build(name), args.file)


if __name__ == "__main__":
    main()
