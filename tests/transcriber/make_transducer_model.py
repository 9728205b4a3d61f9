#!/usr/bin/python3
"""Writes a tiny transducer model folder: encoder and decoder_joint ONNX networks with the input
and output names, types and shapes of the real model family, and a vocab.txt.

The weights are chosen so that greedy decoding must follow one scripted path of tokens and
durations (SCRIPT below). The encoder gives encoder frame e as the one-hot vector of e; the joint
decoder looks its scores up in a table keyed by (frame, h + c, last token), where h and c are the
first values of its two recurrent states. Each run adds 1 to every value of the first state and 2
to every value of the second, so after n accepted steps h + c = 3n: a decoder that keeps states
it should drop, drops states it should keep, swaps them or feeds the wrong last token leaves the
script and decodes something else.

Usage: make_transducer_model.py <folder> [--variant NAME]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = ["<unk>", "\u2581the", "\u2581cat", "s", "\u2581page", "12", "<pad>", "\u2581a", "5", "<blk>"]
V = len(VOCAB)
BLANK = V - 1
DURATIONS = 5          # durations 0..4
MAX_FRAMES = 64        # one-hot width of the encoder output
KEY_FRAMES = 16        # frames beyond this share the last table row
KEY_STATES = 60        # values of h + c the table distinguishes
STATE_WIDTH = 640

# (frame, tokens accepted so far, last token) -> (token, duration)
SCRIPT = [
    (0, 0, BLANK, 1, 1),     # "▁the", jump one frame
    (1, 1, 1, BLANK, 2),     # blank with a duration of 2: states stay, two frames on
    (3, 1, 1, 2, 0),         # "▁cat", stay on the frame
    (3, 2, 2, 3, 0),         # "s"
    (3, 3, 3, BLANK, 0),     # blank without duration: next frame
    (4, 3, 3, 4, 0),         # "▁page"
    (4, 4, 4, 5, 1),         # "12" after a word
]
# Ten "<pad>" tokens on frame 5; the tenth forces the decoder onto frame 6.
SCRIPT += [(5, 5 + i, 5 if i == 0 else 6, 6, 0) for i in range(10)]
SCRIPT += [
    (6, 15, 6, 7, 0),        # "▁a"
    (6, 16, 7, 8, 3),        # "5" after "a", three frames on
    (9, 17, 8, 0, 0),        # "<unk>"
    (9, 18, 0, BLANK, 4),    # blank, four frames on
]
EXPECTED_TEXT = "the cats page 12 a 5<unk>"


def score_table():
    rows = KEY_FRAMES * KEY_STATES * V
    table = np.zeros((rows, V + DURATIONS), dtype=np.float32)
    # Off the script: blank, no duration (one frame on).
    table[:, BLANK] = 1.0
    table[:, V] = 1.0
    for frame, n, last, token, duration in SCRIPT:
        row = (frame * KEY_STATES + 3 * n) * V + last
        table[row, :] = 0.0
        table[row, token] = 5.0
        table[row, V + duration] = 5.0
    return table


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def position_encoder(declared_bands=128, audio_name="audio_signal", audio_rank=3):
    """outputs[0, d, e] = (d == e) for e < ceil(T / 8); encoded_lengths = ceil(length / 8)."""
    shape = ["batch", declared_bands, "time"][:audio_rank]
    nodes = [
        helper.make_node("Shape", [audio_name], ["shape"]),
        helper.make_node("Slice", ["shape", "two", "three"], ["time"]),
        helper.make_node("Add", ["time", "seven"], ["time7"]),
        helper.make_node("Div", ["time7", "eight"], ["frames"]),
        helper.make_node("Slice", ["positions", "zero", "frames", "two"], ["outputs"]),
        helper.make_node("Add", ["length", "seven"], ["length7"]),
        helper.make_node("Div", ["length7", "eight"], ["encoded_lengths"]),
    ]
    inits = [
        const("two", np.array([2], np.int64)), const("three", np.array([3], np.int64)),
        const("seven", np.array([7], np.int64)), const("eight", np.array([8], np.int64)),
        const("zero", np.array([0], np.int64)),
        const("positions", np.eye(MAX_FRAMES, dtype=np.float32)[None, :, :]),
    ]
    if audio_rank != 3:
        nodes[1] = helper.make_node("Slice", ["shape", "one", "two"], ["time"])
        inits.append(const("one", np.array([1], np.int64)))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info(audio_name, TensorProto.FLOAT, shape),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", MAX_FRAMES, "frames"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])],
        inits)
    return graph


def identity_encoder(output_shape=("batch", 128, "time")):
    """Hands the features back unchanged, so a test can see how they were laid out."""
    nodes = [helper.make_node("Identity", ["audio_signal"], ["outputs"]),
             helper.make_node("Identity", ["length"], ["encoded_lengths"])]
    out_info = helper.make_tensor_value_info("outputs", TensorProto.FLOAT, output_shape)
    return helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", 128, "time"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [out_info, helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])])


def flat_encoder():
    """Returns a 2-D output whose rank only the run can tell: the shape it is reshaped to is cut
    from the input's shape at a position the input data gives."""
    nodes = [helper.make_node("Shape", ["audio_signal"], ["shape"]),
             helper.make_node("Slice", ["shape", "one", "length", "zero"], ["flat_shape"]),
             helper.make_node("Reshape", ["audio_signal", "flat_shape"], ["outputs"]),
             helper.make_node("Identity", ["length"], ["encoded_lengths"])]
    return helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", 128, "time"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, None),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])],
        [const("one", np.array([1], np.int64)), const("zero", np.array([0], np.int64))])


def joint_decoder(dim=MAX_FRAMES, targets_type=TensorProto.INT32, state_outputs=("output_states_1", "output_states_2"),
                  state_out_width=STATE_WIDTH, width_from_data=False, scores=None):
    table = score_table() if scores is None else scores
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat"], ["enc"]),
        helper.make_node("ArgMax", ["enc"], ["frame_raw"], axis=0, keepdims=1),
        helper.make_node("Min", ["frame_raw", "last_frame"], ["frame"]),
        helper.make_node("Reshape", ["input_states_1", "flat"], ["h_flat"]),
        helper.make_node("Reshape", ["input_states_2", "flat"], ["c_flat"]),
        helper.make_node("Slice", ["h_flat", "zero", "one"], ["h"]),
        helper.make_node("Slice", ["c_flat", "zero", "one"], ["c"]),
        helper.make_node("Add", ["h", "c"], ["hc"]),
        helper.make_node("Cast", ["hc"], ["hc_int"], to=TensorProto.INT64),
        helper.make_node("Min", ["hc_int", "last_state"], ["state_key"]),
        helper.make_node("Reshape", ["targets", "flat"], ["targets_flat"]),
        helper.make_node("Cast", ["targets_flat"], ["last_raw"], to=TensorProto.INT64),
        helper.make_node("Min", ["last_raw", "last_token"], ["last_low"]),
        helper.make_node("Max", ["last_low", "zero"], ["last"]),
        helper.make_node("Mul", ["frame", "frame_stride"], ["frame_part"]),
        helper.make_node("Mul", ["state_key", "state_stride"], ["state_part"]),
        helper.make_node("Add", ["frame_part", "state_part"], ["key_fs"]),
        helper.make_node("Add", ["key_fs", "last"], ["key"]),
        helper.make_node("Gather", ["table", "key"], ["row"], axis=0),
        helper.make_node("Reshape", ["row", "score_shape"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "one_f"], ["next_h"]),
        helper.make_node("Add", ["input_states_2", "two_f"], ["next_c"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Cast", ["target_length"], ["target_length_64"], to=TensorProto.INT64),
        helper.make_node("Mul", ["target_length_64", "narrow"], ["narrow_late"]),
    ]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 1, 1, table.shape[1]]),
               helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["batch"])]
    for name, source in zip(state_outputs, ["next_h", "next_c"]):
        if state_out_width == STATE_WIDTH:
            nodes.append(helper.make_node("Identity", [source], [name]))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [2, "batch", STATE_WIDTH]))
        else:
            # Cut from the data, the narrower width is known only once the network runs.
            narrow = "narrow_late" if width_from_data else "narrow"
            nodes.append(helper.make_node("Slice", [source, "zero", narrow, "two_axis"], [name]))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [2, "batch", "width"]))
    inits = [
        const("flat", np.array([-1], np.int64)),
        const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64)),
        const("last_frame", np.array([KEY_FRAMES - 1], np.int64)),
        const("last_state", np.array([KEY_STATES - 1], np.int64)),
        const("last_token", np.array([V - 1], np.int64)),
        const("frame_stride", np.array([KEY_STATES * V], np.int64)),
        const("state_stride", np.array([V], np.int64)),
        const("score_shape", np.array([1, 1, 1, table.shape[1]], np.int64)),
        const("one_f", np.array(1.0, np.float32)), const("two_f", np.array(2.0, np.float32)),
        const("narrow", np.array([state_out_width], np.int64)), const("two_axis", np.array([2], np.int64)),
        const("table", table),
    ]
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["batch", dim, 1]),
        helper.make_tensor_value_info("targets", targets_type, ["batch", 1]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, ["batch"]),
        helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "batch", STATE_WIDTH]),
        helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", STATE_WIDTH]),
    ]
    return helper.make_graph(nodes, "decoder_joint", inputs, outputs, inits)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    # The checker insists on declared shapes, which one variant leaves out on purpose.
    if all(o.type.tensor_type.HasField("shape") for o in graph.output):
        onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--variant", default="scripted")
    parser.add_argument("--encoder-name", default="encoder-model.onnx")
    parser.add_argument("--decoder-name", default="decoder_joint-model.onnx")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)

    encoder, decoder = position_encoder(), joint_decoder()
    v = args.variant
    if v == "identity":
        encoder, decoder = identity_encoder(), joint_decoder(dim=128)
    elif v == "encoder-input-name":
        encoder = position_encoder(audio_name="audio")
    elif v == "encoder-input-rank":
        encoder = position_encoder(audio_rank=2)
    elif v == "encoder-bands":
        encoder = position_encoder(declared_bands=80)
    elif v == "targets-int64":
        decoder = joint_decoder(targets_type=TensorProto.INT64)
    elif v == "missing-state-output":
        decoder = joint_decoder(state_outputs=("output_states_1", "states_2"))
    elif v == "dim-mismatch":
        decoder = joint_decoder(dim=32)
    elif v == "few-scores":
        decoder = joint_decoder(scores=np.zeros((KEY_FRAMES * KEY_STATES * V, V - 2), np.float32))
    elif v == "narrow-state":
        decoder = joint_decoder(state_out_width=320)
    elif v == "narrow-state-late":
        decoder = joint_decoder(state_out_width=320, width_from_data=True)
    elif v == "flat-encoder":
        encoder, decoder = flat_encoder(), joint_decoder(dim=128)
    elif v != "scripted":
        raise SystemExit(f"unknown variant {v}")

    save(encoder, os.path.join(args.folder, args.encoder_name))
    save(decoder, os.path.join(args.folder, args.decoder_name))
    with open(os.path.join(args.folder, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(VOCAB):
            f.write(f"{token} {i}\n")


if __name__ == "__main__":
    main()
