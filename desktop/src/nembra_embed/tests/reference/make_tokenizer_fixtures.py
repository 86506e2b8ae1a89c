#!/usr/bin/env python3
"""Writes the two small tokenizer.json fixtures of the tokenizer tests from a published one.

    make_tokenizer_fixtures.py <published tokenizer.json> <fixtures folder>

Both keep the byte alphabet and the first 1000 merges of the published file (a closed set: every
merge joins bytes or results of earlier merges), so real English words merge as they do there.

tokenizer_small.json follows the published layout (NFC, the Split regex then an unmapped
ByteLevel, BPE) with merges written "a b", a template post-processor and added tokens that try
the matching rules the JavaScript peer shares with us: special and plain, longest match, lstrip,
rstrip, and a normalised token spelt decomposed (the peer ignores single_word, so that rule is
tested on its own).

tokenizer_variants.json tries the other supported parts: a Sequence of normalisers, a GPT-2
style ByteLevel that adds a prefix space and splits with its own regex, merges as pairs with
ignore_merges and a word reachable only whole, and a Roberta post-processor.
"""
import json
import sys

MERGES = 1000


def base(published):
    vocab = published["model"]["vocab"]
    by_id = {i: t for t, i in vocab.items()}
    merges = published["model"]["merges"][:MERGES]
    small = {by_id[i]: i for i in range(256)}
    for a, b in merges:
        assert a in small and b in small, (a, b)
        small.setdefault(a + b, len(small))
    return small, merges


def added(content, id, special=False, lstrip=False, rstrip=False, single_word=False, normalized=False):
    return {"id": id, "content": content, "single_word": single_word, "lstrip": lstrip, "rstrip": rstrip,
            "normalized": normalized, "special": special}


def main():
    published = json.load(open(sys.argv[1], encoding="utf-8"))
    out = sys.argv[2]
    vocab, merges = base(published)
    n = len(vocab)
    split = published["pre_tokenizer"]["pretokenizers"][0]

    small = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            added("<|endoftext|>", n, special=True),
            added("<|im_start|>", n + 1, special=True),
            added("<|im_end|>", n + 2, special=True),
            added("<|a|>", n + 3, special=True),
            added("<|a|><|b|>", n + 4, special=True),
            added("<mask>", n + 5, special=True, lstrip=True),
            added("<sep>", n + 6, special=True, rstrip=True),
            added("A\u030angstr\u00f6m", n + 7, normalized=True),
            added("</think>", n + 8),
        ],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            split,
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        ]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<|im_start|>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "<|im_end|>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {
                "<|im_start|>": {"id": "<|im_start|>", "ids": [n + 1], "tokens": ["<|im_start|>"]},
                "<|im_end|>": {"id": "<|im_end|>", "ids": [n + 2], "tokens": ["<|im_end|>"]},
            },
        },
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }

    variants_vocab = dict(vocab)
    # Reachable only whole: no merge builds it, so only ignore_merges finds it.
    variants_vocab["Ġtokenizer"] = len(variants_vocab)
    variants = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            added("<s>", len(variants_vocab), special=True),
            added("</s>", len(variants_vocab) + 1, special=True),
        ],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"},
            {"type": "Replace", "pattern": {"String": "\t"}, "content": "  "},
            {"type": "Replace", "pattern": {"Regex": "[0-9]{4,}"}, "content": "#"},
            {"type": "Strip", "strip_left": False, "strip_right": True},
        ]},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", len(variants_vocab) + 1],
                           "cls": ["<s>", len(variants_vocab)], "trim_offsets": True, "add_prefix_space": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": variants_vocab, "merges": [[a, b] for a, b in merges]},
    }

    for name, doc in (("tokenizer_small.json", small), ("tokenizer_variants.json", variants)):
        with open(f"{out}/{name}", "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
