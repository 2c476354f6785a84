#!/usr/bin/python3
"""Writes a random BERT sentence model in the layout the embedder loads
(config.json, tokenizer.json, model.safetensors) and reference outputs from an
independent numpy implementation (float64) of the same tokenizer and forward
pass.

  make_tiny_bert.py OUT_DIR
      The tiny test model (2 layers, hidden 64, 2 heads of 32 as in the real model, a few hundred word
      pieces) and OUT_DIR/expected.json: token ids and mean-pooled vectors of
      a dozen texts. Its output is committed under tests/fixtures/tiny_bert.

  make_tiny_bert.py --full OUT_DIR [--onnx]
      A random model of the full all-MiniLM-L6-v2 shape (30522 word pieces,
      hidden 384, 6 layers, 12 heads, 1536) for benchmarks, with token
      sequences of 32, 128 and 256 pieces in OUT_DIR/inputs.json and, with
      --onnx, the same weights as an ONNX graph in OUT_DIR/model.onnx.

Run with Debian's interpreter (/usr/bin/python3), which has numpy and onnx.
"""
import json
import math
import struct
import sys
import unicodedata
from pathlib import Path

import numpy as np

MAX_TOKENS = 256  # [CLS] and [SEP] included

WHITE_SPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
                  + list(range(0x2000, 0x200B)))


# ---------------------------------------------------------------- tokenizer
def is_white_space(c):
    return ord(c) in WHITE_SPACE


def is_control(c):
    if c in "\t\n\r":
        return False
    return unicodedata.category(c) in ("Cc", "Cf", "Cs", "Co", "Cn")


def is_punctuation(c):
    o = ord(c)
    if 33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126:
        return True
    return unicodedata.category(c).startswith("P")


def is_cjk(c):
    o = ord(c)
    return (0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x20000 <= o <= 0x2A6DF or 0x2A700 <= o <= 0x2B73F
            or 0x2B740 <= o <= 0x2B81F or 0x2B920 <= o <= 0x2CEAF or 0xF900 <= o <= 0xFAFF or 0x2F800 <= o <= 0x2FA1F)


def normalize(text):
    out = []
    for c in text:
        if ord(c) == 0 or ord(c) == 0xFFFD or is_control(c):
            continue
        if c in "\t\n\r" or is_white_space(c):
            out.append(" ")
        elif is_cjk(c):
            out.append(" " + c + " ")
        else:
            out.append(c)
    text = unicodedata.normalize("NFD", "".join(out))
    text = "".join(c for c in text if unicodedata.category(c) != "Mn")
    return "".join(c.lower() for c in text)  # each character alone, no context


def pre_tokenize(text):
    words, word = [], ""
    for c in text:
        if is_white_space(c):
            if word:
                words.append(word)
            word = ""
        elif is_punctuation(c):
            if word:
                words.append(word)
            words.append(c)
            word = ""
        else:
            word += c
    if word:
        words.append(word)
    return words


def word_piece(word, vocab, unk):
    if len(word) > 100:
        return [unk]
    pieces, start = [], 0
    while start < len(word):
        end = len(word)
        found = None
        while start < end:
            sub = word[start:end] if start == 0 else "##" + word[start:end]
            if sub in vocab:
                found = vocab[sub]
                break
            end -= 1
        if found is None:
            return [unk]
        pieces.append(found)
        start = end
    return pieces


def encode(text, vocab):
    pieces = []
    for w in pre_tokenize(normalize(text)):
        pieces += word_piece(w, vocab, vocab["[UNK]"])
    return [vocab["[CLS]"]] + pieces[:MAX_TOKENS - 2] + [vocab["[SEP]"]]


def tokenizer_json(vocab):
    special = lambda t: {"id": t, "ids": [vocab[t]], "tokens": [t]}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {"[CLS]": special("[CLS]"), "[SEP]": special("[SEP]")},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


# ---------------------------------------------------------------- model
def config_json(vocab_size, hidden, layers, heads, inter):
    return {"architectures": ["BertModel"], "attention_probs_dropout_prob": 0.1, "hidden_act": "gelu",
            "hidden_dropout_prob": 0.1, "hidden_size": hidden, "initializer_range": 0.02,
            "intermediate_size": inter, "layer_norm_eps": 1e-12, "max_position_embeddings": 512,
            "model_type": "bert", "num_attention_heads": heads, "num_hidden_layers": layers,
            "pad_token_id": 0, "type_vocab_size": 2, "vocab_size": vocab_size}


def random_weights(cfg, rng):
    h, i = cfg["hidden_size"], cfg["intermediate_size"]
    n = lambda shape, std: (rng.standard_normal(shape) * std).astype(np.float32)
    w = {
        "embeddings.word_embeddings.weight": n((cfg["vocab_size"], h), 1.0),
        "embeddings.position_embeddings.weight": n((cfg["max_position_embeddings"], h), 0.5),
        "embeddings.token_type_embeddings.weight": n((cfg["type_vocab_size"], h), 0.5),
        "embeddings.LayerNorm.weight": 1 + n((h,), 0.1),
        "embeddings.LayerNorm.bias": n((h,), 0.1),
    }
    for l in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{l}."
        # Large query/key weights make attention peaked, so a wrong head
        # split or softmax shows in the output.
        for part, std in (("query", 0.35), ("key", 0.35), ("value", 0.2)):
            w[p + f"attention.self.{part}.weight"] = n((h, h), std * math.sqrt(32 / h))
            w[p + f"attention.self.{part}.bias"] = n((h,), 0.1)
        w[p + "attention.output.dense.weight"] = n((h, h), 0.2 * math.sqrt(32 / h))
        w[p + "attention.output.dense.bias"] = n((h,), 0.1)
        w[p + "attention.output.LayerNorm.weight"] = 1 + n((h,), 0.1)
        w[p + "attention.output.LayerNorm.bias"] = n((h,), 0.1)
        w[p + "intermediate.dense.weight"] = n((i, h), 0.2 * math.sqrt(32 / h))
        w[p + "intermediate.dense.bias"] = n((i,), 0.1)
        w[p + "output.dense.weight"] = n((h, i), 0.1 * math.sqrt(128 / i))
        w[p + "output.dense.bias"] = n((h,), 0.1)
        w[p + "output.LayerNorm.weight"] = 1 + n((h,), 0.1)
        w[p + "output.LayerNorm.bias"] = n((h,), 0.1)
    return w


def write_safetensors(path, tensors):
    header, offset, blobs = {"__metadata__": {"format": "pt"}}, 0, []
    for name, t in tensors.items():
        data = np.ascontiguousarray(t, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def layer_norm(x, g, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def forward(ids, w, cfg):
    """Mean of the last hidden states, in float64."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    h, heads, eps = cfg["hidden_size"], cfg["num_attention_heads"], cfg["layer_norm_eps"]
    dh = h // heads
    n = len(ids)
    x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n] \
        + w["embeddings.token_type_embeddings.weight"][0]
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    erf = np.vectorize(math.erf)
    for l in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{l}."
        lin = lambda inp, name: inp @ w[p + name + ".weight"].T + w[p + name + ".bias"]
        q, k, v = (lin(x, f"attention.self.{s}").reshape(n, heads, dh).transpose(1, 0, 2)
                   for s in ("query", "key", "value"))
        s = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(n, h)
        x = layer_norm(x + lin(ctx, "attention.output.dense"), w[p + "attention.output.LayerNorm.weight"],
                       w[p + "attention.output.LayerNorm.bias"], eps)
        a = lin(x, "intermediate.dense")
        a = 0.5 * a * (1 + erf(a / math.sqrt(2)))
        x = layer_norm(x + lin(a, "output.dense"), w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"],
                       eps)
    return x.mean(axis=0)


# ---------------------------------------------------------------- tiny fixture
TEXTS = [
    "The quick brown fox jumps over the lazy dog.",
    "Café naïve résumé — ÉLAN déjà vu",
    "中文文本和日本語のテキスト",
    "Hello, world!!! (parentheses) [brackets] {braces} $100 + 5 = 105? a|b ~c^",
    "unaffable unbelievable xyzzyq",
    "Tabs\tand\nnewlines\r\n and   spaces\u00a0nbsp\u3000ideographic, bell\u0007 zero\u200bwidth",
    "a" * 101 + " short",
    "ΣΊΣΥΦΟΣ Straße İstanbul ﬁne",
    "e-mail: user@example.com, pi = 3.14159",
    "a",
    "Emoji 😀 test ✓ ½ “quoted” «guillemets»",
    " ".join(["the quick brown fox jumped over lazy dogs"] * 40),
]

WORDS = """the quick brown fox jump ##s ##ed over lazy dog dogs cafe naive resume elan deja vu hello world
parentheses brackets braces un ##aff ##able ##believ tab and new ##lines spaces nbsp ideographic bell zero
width short sisyphos strasse istanbul fine mail user example com pi emoji test quoted gui ##llemets text
a b c e s x y z ##a ##b ##c ##d ##e ##f ##g ##h ##i ##j ##k ##l ##m ##n ##o ##p ##q ##r ##s ##t ##u ##v
##w ##x ##y ##z d f g h i j k l m n o p q r t u v w ##ss ##ing ##er straße""".split()


def tiny_vocab():
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    tokens += [chr(c) for c in range(33, 127) if not chr(c).isalnum() or chr(c).isdigit()]
    tokens += ["##" + chr(c) for c in range(ord("0"), ord("9") + 1)]
    tokens += list("中文本和日語のテキスト—“”«»½") + ["##の", "##テ", "##キ", "##ス", "##ト", "##ß", "σ", "##σ", "##ι", "##υ", "##φ", "##ο"]
    for w in WORDS:
        if w not in tokens:
            tokens.append(w)
    return {t: i for i, t in enumerate(dict.fromkeys(tokens))}


def write_model(out, cfg, vocab, weights):
    out.mkdir(parents=True, exist_ok=True)
    (out / "config.json").write_text(json.dumps(cfg, indent=2) + "\n")
    (out / "tokenizer.json").write_text(json.dumps(tokenizer_json(vocab), ensure_ascii=False, indent=1) + "\n")
    write_safetensors(out / "model.safetensors", weights)


def make_tiny(out):
    rng = np.random.default_rng(20240611)
    vocab = tiny_vocab()
    cfg = config_json(len(vocab), 64, 2, 2, 128)
    weights = random_weights(cfg, rng)
    write_model(out, cfg, vocab, weights)
    cases = []
    for text in TEXTS:
        ids = encode(text, vocab)
        cases.append({"text": text, "ids": ids, "embedding": [float(v) for v in forward(ids, weights, cfg)]})
    (out / "expected.json").write_text(json.dumps({"cases": cases}, ensure_ascii=False, indent=1) + "\n")


# ---------------------------------------------------------------- benchmark model
def onnx_graph(cfg, w, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    h, heads, eps = cfg["hidden_size"], cfg["num_attention_heads"], cfg["layer_norm_eps"]
    dh = h // heads
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    for name, t in w.items():
        if name.endswith(".weight") and t.ndim == 2 and "embeddings" not in name:
            const(name + ".T", t.T.copy())  # MatMul takes [in, out]
        else:
            const(name, t)
    const("heads_shape", np.array([0, -1, heads, dh], dtype=np.int64))
    const("hidden_shape", np.array([0, -1, h], dtype=np.int64))
    const("scale", np.array(1 / math.sqrt(dh), dtype=np.float32))
    const("sqrt2", np.array(math.sqrt(2), dtype=np.float32))
    const("one", np.array(1, dtype=np.float32))
    const("half", np.array(0.5, dtype=np.float32))

    def ln(x, prefix, out):
        return node("LayerNormalization", [x, prefix + ".weight", prefix + ".bias"], out, axis=-1, epsilon=eps)

    def linear(x, prefix, out):
        y = node("MatMul", [x, prefix + ".weight.T"], out + "_mm")
        return node("Add", [y, prefix + ".bias"], out)

    e = node("Gather", ["embeddings.word_embeddings.weight", "input_ids"], "word")
    pe = node("Gather", ["embeddings.position_embeddings.weight", "position_ids"], "pos")
    te = node("Gather", ["embeddings.token_type_embeddings.weight", "token_type_ids"], "type")
    x = node("Add", [node("Add", [e, pe], "wp"), te], "emb")
    x = ln(x, "embeddings.LayerNorm", "x0")
    for l in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{l}."
        q, k, v = (node("Transpose", [node("Reshape", [linear(x, p + f"attention.self.{s}", f"l{l}{s}"), "heads_shape"],
                                           f"l{l}{s}_r")], f"l{l}{s}_t", perm=perm)
                   for s, perm in (("query", [0, 2, 1, 3]), ("key", [0, 2, 3, 1]), ("value", [0, 2, 1, 3])))
        s = node("Mul", [node("MatMul", [q, k], f"l{l}qk"), "scale"], f"l{l}s")
        s = node("Softmax", [s], f"l{l}p", axis=-1)
        ctx = node("Reshape", [node("Transpose", [node("MatMul", [s, v], f"l{l}c")], f"l{l}ct", perm=[0, 2, 1, 3]),
                               "hidden_shape"], f"l{l}ctx")
        a = linear(ctx, p + "attention.output.dense", f"l{l}ao")
        x = ln(node("Add", [x, a], f"l{l}res1"), p + "attention.output.LayerNorm", f"l{l}x1")
        i = linear(x, p + "intermediate.dense", f"l{l}i")
        g = node("Erf", [node("Div", [i, "sqrt2"], f"l{l}d")], f"l{l}erf")
        g = node("Mul", [node("Mul", [i, node("Add", [g, "one"], f"l{l}e1")], f"l{l}g0"), "half"], f"l{l}g")
        o = linear(g, p + "output.dense", f"l{l}o")
        x = ln(node("Add", [x, o], f"l{l}res2"), p + "output.LayerNorm", f"l{l}x2")
    node("ReduceMean", [x], "pooled", axes=[1], keepdims=0)
    ids = lambda name: helper.make_tensor_value_info(name, TensorProto.INT64, [1, "n"])
    graph = helper.make_graph(nodes, "bert", [ids("input_ids"), ids("position_ids"), ids("token_type_ids")],
                              [helper.make_tensor_value_info("pooled", TensorProto.FLOAT, [1, h])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def make_full(out, with_onnx):
    rng = np.random.default_rng(7)
    cfg = config_json(30522, 384, 6, 12, 1536)
    vocab = {"[PAD]": 0, "[UNK]": 100, "[CLS]": 101, "[SEP]": 102, "[MASK]": 103}
    for i in range(cfg["vocab_size"]):
        if i not in vocab.values():
            vocab[f"w{i}"] = i
    weights = random_weights(cfg, rng)
    write_model(out, cfg, vocab, weights)
    inputs = {}
    for n in (32, 128, 256):
        inputs[str(n)] = [101] + [int(v) for v in rng.integers(1000, cfg["vocab_size"], n - 2)] + [102]
    (out / "inputs.json").write_text(json.dumps(inputs) + "\n")
    if with_onnx:
        onnx_graph(cfg, weights, out / "model.onnx")


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--full":
        make_full(Path(args[1]), "--onnx" in args[2:])
    elif len(args) == 1:
        make_tiny(Path(args[0]))
    else:
        sys.exit(__doc__)
