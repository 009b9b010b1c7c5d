#!/usr/bin/env python3
"""Randomized differential tester of the encoder.

Each trial draws a configuration at random from the encoder's key tables (picture
structure, sample format, entropy coding, GOP and hierarchy, references, slices and
slice groups, data partitions, weighted prediction, the RD decisions with the
trellis quantiser, motion search, intra refresh, rate control, SP/SI, redundant
pictures, two and three views, texture plus depth and the 3D tools of both layers)
and a source from one of several generators (interlaced moving material, detail
with noise, fades, scene cuts, small and odd sizes, 4:0:0, 4:2:2 and 4:4:4, the
synthetic 3D scene and an ffmpeg-made one), 8 to 30 pictures long.

The oracle: quillpack either codes, or refuses with a message that names a key of
its table. A coded stream decodes in quillplay to exactly the encoder's
reconstruction of every layer and view, and in ffmpeg to exactly the base view's
reconstruction wherever ffmpeg decodes the tools in use. No reconstruction holds
more pictures than the source. A run still writing pictures at the time limit
(QUILL_FUZZ_TIMEOUT, 240 s) counts as slow, one that wrote nothing for a quarter
of it as a hang.

  encoder_fuzz.py run [--seed S] [--trials N] [--jobs J] [--work DIR] [--keep] [--kinds K,...]
      N random trials from seed S (only those of kinds single, mvc or 3d with
      --kinds); prints a line per failing trial and the counts by area; exits 1
      when a trial failed.
  encoder_fuzz.py show --seed S --trial T     the drawn trial as a case row
  encoder_fuzz.py reduce --seed S --trial T   a failing trial reduced to a case row
  encoder_fuzz.py reduce FILE                 each failing case row of FILE reduced
  encoder_fuzz.py cases FILE [--jobs J]       runs the fixed case rows of FILE
  encoder_fuzz.py tally LOG                   counts by area of a --verbose run's log

A case row is "name | content | texture keys | depth keys | expectation": the
content is "generator:WxH:format:frames" (format 400, 420, 422 or 444; the 3D
generators take "scene3d:WxH:views:frames" and "ff3d:WxH:views:frames"), the keys
are "Key=Value" words ("-" for none; depth keys make a texture-plus-depth run, the
special word "views:Key=Value" edits every non-base view of the view files and
"top:Key=Value" a key before the first view, AcquisitionIdc say),
and the expectation is "exact" (codes, and every decoder agrees) or "refuse:Key"
(refused, the message naming Key).

Programs come from QUILLPACK, QUILLPLAY and QUILLSCENE, the key table from
QUILL_SOURCE_DIR.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

QUILLPACK = os.environ.get("QUILLPACK", "quillpack")
QUILLPLAY = os.environ.get("QUILLPLAY", "quillplay")
QUILLSCENE = os.environ.get("QUILLSCENE", "quill-scene")
SOURCE_DIR = os.environ.get("QUILL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ENCODE_TIMEOUT = int(os.environ.get("QUILL_FUZZ_TIMEOUT", "240"))

FORMAT_INDEX = {"400": 0, "420": 1, "422": 2, "444": 3}
PIX_FMT = {"400": "gray", "420": "yuv420p", "422": "yuv422p", "444": "yuv444p"}
CHROMA_AREA = {"400": 0, "420": 0.5, "422": 1.0, "444": 2.0}


def read_key_table():
    """The encoder's key rows: name -> (layers, type, default, kind, min, max)."""
    rows = {}
    path = os.path.join(SOURCE_DIR, "quillpack", "src", "config_keys_rows.inc")
    pattern = re.compile(r'CONFIG_KEY\((\w), "([^"]+)", \w+, (CFG_\w+), ([^,]+), (\d), (-?\d+), (-?\d+)\)')
    with open(path) as f:
        for line in f:
            m = pattern.search(line)
            if m:
                layer, name, kind_type, default, kind, lo, hi = m.groups()
                rows[name] = (layer, kind_type, default.strip(), int(kind), int(lo), int(hi))
    return rows


KEYS = read_key_table()
KEY_WORDS = re.compile(r"[A-Za-z_0-9]+")


# ---------------------------------------------------------------------------
# Content


def ffmpeg_source(out, graph, width, height, fmt, frames, rate=30):
    """Writes FRAMES pictures of the lavfi GRAPH ("{size}" and "{rate}" filled in)."""
    src = graph.format(size="%dx%d" % (width, height), rate=rate, w=width, h=height)
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v", str(frames),
           "-pix_fmt", PIX_FMT[fmt], "-f", "rawvideo", out]
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)


GRAPHS = {
    # Interlaced moving material: two instants woven into each frame.
    "interlace": "testsrc2=size={size}:rate=60,scroll=h=0.004:v=0.013,interlace",
    "tinterlace": "mandelbrot=size={size}:rate=60,tinterlace=mode=interleave_top",
    # Detail with temporal noise.
    "noise": "testsrc2=size={size}:rate={rate},noise=alls=24:allf=t+u",
    # Fades to black and back.
    "fade": "testsrc=size={size}:rate={rate},fade=t=out:s=2:n=4,fade=t=in:s=7:n=5",
    # Fine detail, zooming.
    "detail": "mandelbrot=size={size}:rate={rate}",
    # Plain motion.
    "motion": "testsrc2=size={size}:rate={rate},scroll=h=0.01:v=0.006",
}


def scene_cut(out, width, height, fmt, frames):
    cut = max(2, frames // 2)
    a, b = out + ".a", out + ".b"
    ffmpeg_source(a, GRAPHS["motion"], width, height, fmt, cut)
    ffmpeg_source(b, "smptebars=size={size}:rate={rate},noise=alls=10:allf=t", width, height, fmt, frames - cut)
    with open(out, "wb") as o:
        for part in (a, b):
            with open(part, "rb") as p:
                o.write(p.read())
            os.remove(part)


def parse_content(spec):
    parts = spec.split(":")
    gen = parts[0]
    w, h = (int(v) for v in parts[1].split("x"))
    if gen in ("scene3d", "ff3d"):
        return {"gen": gen, "w": w, "h": h, "views": int(parts[2]), "frames": int(parts[3]), "fmt": "420"}
    return {"gen": gen, "w": w, "h": h, "fmt": parts[2], "frames": int(parts[3]), "views": 1}


def content_spec(c):
    if c["gen"] in ("scene3d", "ff3d"):
        return "%s:%dx%d:%d:%d" % (c["gen"], c["w"], c["h"], c["views"], c["frames"])
    return "%s:%dx%d:%s:%d" % (c["gen"], c["w"], c["h"], c["fmt"], c["frames"])


def make_content(c, d):
    """Writes the source files into D: src.yuv for one view; a scene (texture_vN,
    depth_vN, cameras and view files) for several."""
    if c["gen"] in ("scene3d", "ff3d"):
        subprocess.run([QUILLSCENE, "--width", str(c["w"]), "--height", str(c["h"]), "--views", str(c["views"]),
                        "--frames", str(c["frames"]), "--out", d], check=True, stdout=subprocess.DEVNULL)
        if c["gen"] == "ff3d":
            # Views as shifted windows of one wide moving picture, depth a moving ramp.
            for v in range(c["views"]):
                ffmpeg_source(os.path.join(d, "texture_v%d.yuv" % v),
                              "testsrc2=size=%dx{h}:rate={rate},scroll=h=0.01,crop={w}:{h}:%d:0" %
                              (c["w"] + 16 * c["views"], 6 * v), c["w"], c["h"], "420", c["frames"])
                ffmpeg_source(os.path.join(d, "depth_v%d.yuv" % v),
                              "nullsrc=size={size}:rate={rate},geq=lum='128+90*sin((X+%d+2*N)/17)*cos(Y/23)':"
                              "cb=128:cr=128" % (3 * v), c["w"], c["h"], "420", c["frames"])
        return
    out = os.path.join(d, "src.yuv")
    if c["gen"] == "cut":
        scene_cut(out, c["w"], c["h"], c["fmt"], c["frames"])
    else:
        ffmpeg_source(out, GRAPHS[c["gen"]], c["w"], c["h"], c["fmt"], c["frames"])


def picture_bytes(c):
    return int(c["w"] * c["h"] * (1 + CHROMA_AREA[c["fmt"]]))


# ---------------------------------------------------------------------------
# Drawing a trial


def one_of(r, *values):
    return r.choice(values)


class Draw:
    """One layer's keys with the family each belongs to."""

    def __init__(self):
        self.keys = {}
        self.areas = set()

    def set(self, area, **kv):
        self.areas.add(area)
        for k, v in kv.items():
            self.keys[k.replace("K3DV", "3DV")] = v


def draw_common(r, t, c, layer, profile, multi):
    """Families drawn for either layer."""
    mbs = ((c["w"] + 15) // 16) * ((c["h"] + 15) // 16)
    cabac = profile not in (66, 88, 44) and r.random() < 0.5
    t.set("entropy", SymbolMode=int(cabac))
    if cabac and r.random() < 0.3:
        t.set("entropy", ContextInitMethod=r.randint(0, 1), FixedModelNumber=r.randint(0, 2))
    qp = r.randint(8, 44)
    t.set("qp", QPISlice=qp, QPPSlice=min(51, qp + r.randint(0, 4)), QPBSlice=min(51, qp + r.randint(0, 6)))
    if r.random() < 0.2:
        t.set("qp", ChromaQPOffset=r.randint(-6, 6), CbQPOffset=r.randint(-6, 6), CrQPOffset=r.randint(-6, 6))
    # Picture structure (both layers of one run share it).
    # GOP and hierarchy.
    if r.random() < 0.75:
        nb = one_of(r, 0, 0, 1, 2, 3, 7) if profile != 66 else 0
        t.set("gop", IntraPeriod=one_of(r, 0, 0, 1, 3, 4, 8), NumberBFrames=nb)
        if r.random() < 0.3:
            t.set("gop", IDRPeriod=one_of(r, 0, 4, 8, 12))
        if nb and r.random() < 0.6:
            t.set("gop", HierarchicalCoding=r.randint(0, 3), BReferencePictures=r.randint(0, 2))
        if r.random() < 0.2:
            t.set("gop", EnableOpenGOP=1, IntraPeriod=one_of(r, 3, 4, 6))
        if r.random() < 0.15:
            t.set("gop", DisposableP=1, DispPQPOffset=r.randint(0, 3))
        if nb and r.random() < 0.15:
            t.set("gop", PReplaceBSlice=1)
        if r.random() < 0.2:
            t.set("gop", PicOrderCntType=one_of(r, 0, 1, 2) if nb == 0 else one_of(r, 0, 1),
                  Log2MaxFNumMinus4=r.randint(0, 4), Log2MaxPOCLsbMinus4=r.randint(2, 6))
        if r.random() < 0.15:
            t.set("gop", AdaptiveIntraPeriod=1, IntraPeriod=one_of(r, 3, 5))
        if r.random() < 0.1:
            t.set("gop", FrameSkip=r.randint(1, 2))
        if r.random() < 0.1:
            t.set("gop", SetFirstAsLongTerm=1)
    # References and list sizes.
    if r.random() < 0.5:
        refs = r.randint(1, 5)
        t.set("refs", NumberReferenceFrames=refs)
        if r.random() < 0.5:
            t.set("refs", PList0References=r.randint(0, refs), BList0References=r.randint(0, refs),
                  BList1References=r.randint(0, refs))
        if r.random() < 0.3:
            t.set("refs", ReferenceReorder=r.randint(0, 2), PocMemoryManagement=r.randint(0, 3))
        if r.random() < 0.15:
            t.set("refs", RestrictRefFrames=1)
    # Slices.
    if r.random() < 0.35:
        mode = r.randint(1, 3)
        arg = {1: r.randint(1, max(1, mbs)), 2: r.randint(120, 1500), 3: r.randint(300, 6000)}[mode]
        t.set("slices", SliceMode=mode, SliceArgument=arg)
    if r.random() < 0.15:
        t.set("intra-refresh", RandomIntraMBRefresh=r.randint(1, max(1, mbs // 2)))
    if r.random() < 0.1:
        t.set("intra-refresh", MbLineIntraUpdate=1)
    if r.random() < 0.15:
        t.set("modes", UseConstrainedIntraPred=1)
    # Modes and transform.
    if r.random() < 0.4:
        for k in ("PSliceSkip", "PSliceSearch16x16", "PSliceSearch16x8", "PSliceSearch8x16", "PSliceSearch8x8",
                  "PSliceSearch4x4", "BSliceDirect", "BSliceSearch8x8", "BSliceSearch4x4", "DisableIntra4x4",
                  "DisableIntra16x16", "Intra4x4ParDisable", "Intra4x4DiagDisable", "Intra4x4DirDisable",
                  "Intra16x16ParDisable", "Intra16x16PlaneDisable", "ChromaIntraDisable", "DisableIntraInInter"):
            if r.random() < 0.15:
                t.set("modes", **{k: 1 - int(KEYS.get(k, ("", "", "0"))[2])})
    if r.random() < 0.4:
        t.set("modes", DirectModeType=r.randint(0, 1))
    if r.random() < 0.1:
        t.set("modes", EnableIPCM=r.randint(1, 2))
    if profile >= 100 and r.random() < 0.5:
        t.set("transform", Transform8x8Mode=r.randint(1, 2))
    if profile >= 100 and r.random() < 0.15:
        t.set("transform", ScalingMatrixPresentFlag=r.randint(1, 3),
              **{"ScalingListPresentFlag%d" % i: r.randint(0, 3) for i in range(0, 8)})
    if r.random() < 0.15:
        t.set("transform", AdaptiveRounding=1, AdaptRndPeriod=r.randint(1, 32), AdaptRndChroma=r.randint(0, 1))
    # RD decisions and the trellis quantiser.
    rdo = r.choice((0, 1, 1, 1, 2, 3))
    t.set("rd", RDOptimization=rdo)
    if rdo == 3:
        t.set("rd", LossRateA=r.randint(1, 20), NumberOfDecoders=r.randint(1, 30))
    if r.random() < 0.35:
        t.set("rdoq", UseRDOQuant=1, RDOQ_QP_Num=one_of(r, 1, 1, 3, 5, 9), RDOQ_DC=r.randint(0, 1),
              RDOQ_CR=r.randint(0, 1), RDOQ_DC_CR=r.randint(0, 1), RDOQ_CP_Mode=r.randint(0, 1),
              RDOQ_CP_MV=r.randint(0, 1), RDOQ_Fast=r.randint(0, 1))
    if r.random() < 0.3:
        for k, hi in (("I16RDOpt", 1), ("CtxAdptLagrangeMult", 1), ("FastCrIntraDecision", 1),
                      ("DisableThresholding", 1), ("DisableBSkipRDO", 1), ("BiasSkipRDO", 1), ("ForceTrueRateRDO", 2),
                      ("SkipIntraInInterSlices", 1), ("EarlySkipEnable", 1), ("SelectiveIntraEnable", 1),
                      ("SubMBCodingState", 2)):
            if r.random() < 0.3:
                t.set("rd", **{k: r.randint(0, hi)})
    if r.random() < 0.1:
        t.set("rd", RDPictureDecision=1, RDPictureDeblocking=r.randint(0, 1), RDPictureDirectMode=r.randint(0, 1),
              RDPictureFrameQPPSlice=r.randint(0, 1), RDPictureFrameQPBSlice=r.randint(0, 1))
    # Motion search.
    if r.random() < 0.6:
        sm = r.choice((-1, 0, 1, 2, 3, 3))
        t.set("search", SearchMode=sm, SearchRange=one_of(r, 4, 8, 16, 32))
        if sm == 3:
            t.set("search", EPZSPattern=r.randint(0, 5), EPZSDualRefinement=r.randint(0, 6),
                  EPZSFixedPredictors=r.randint(0, 2), EPZSTemporal=r.randint(0, 1), EPZSSpatialMem=r.randint(0, 1),
                  EPZSBlockType=r.randint(0, 1), EPZSSubPelME=r.randint(0, 1), EPZSSubPelMEBiPred=r.randint(0, 1),
                  EPZSSubPelGrid=r.randint(0, 1))
        if sm in (1, 2):
            t.set("search", UMHexDSR=r.randint(0, 1), UMHexScale=r.randint(1, 3))
        if r.random() < 0.3:
            t.set("search", BiPredMotionEstimation=1, BiPredMERefinements=r.randint(0, 5),
                  BiPredMESearchRange=one_of(r, 2, 4, 8), BiPredMESubPel=r.randint(0, 2),
                  BiPredSearch16x8=r.randint(0, 1), BiPredSearch8x8=r.randint(0, 1))
        if r.random() < 0.2:
            t.set("search", DisableSubpelME=r.randint(0, 1), RestrictSearchRange=r.randint(0, 2))
        if r.random() < 0.15:
            t.set("search", ChromaMEEnable=r.randint(1, 2))
    # Weighted prediction.
    if profile not in (66,) and r.random() < 0.2:
        t.set("wp", WeightedPrediction=1, WeightedBiprediction=r.randint(0, 2), WPMethod=r.randint(0, 2),
              WPIterMC=r.randint(0, 1), ChromaWeightSupport=r.randint(0, 1), EnhancedBWeightSupport=one_of(r, 0, 2),
              UseWeightedReferenceME=r.randint(0, 1), WPMCPrecision=r.randint(0, 2))
    # Deblocking.
    if r.random() < 0.3:
        kv = {"DFParametersFlag": 1}
        for kind in ("I", "P", "B"):
            for ref in ("Ref", "NRef"):
                kv["DFDisable%s%sSlice" % (ref, kind)] = one_of(r, 0, 0, 1, 2)
                kv["DFAlpha%s%sSlice" % (ref, kind)] = r.randint(-6, 6)
                kv["DFBeta%s%sSlice" % (ref, kind)] = r.randint(-6, 6)
        t.set("deblocking", **kv)
    # Rate control.
    if r.random() < 0.15:
        t.set("ratecontrol", RateControlEnable=1, Bitrate=r.randint(30, 600) * 1000, InitialQP=r.randint(0, 40),
              BasicUnit=one_of(r, 0, 1, 2, max(1, mbs // 4)), RCUpdateMode=r.randint(0, 4),
              ChannelType=r.randint(0, 1), RCMaxQPChange=r.randint(1, 8))
    # Stream output.
    if r.random() < 0.15:
        t.set("stream", SendAUD=r.randint(0, 2), ResendSPS=r.randint(0, 3), ResendPPS=r.randint(0, 1),
              GenerateSEIMessage=r.randint(0, 1), EnableVUISupport=r.randint(0, 1))
    # A few more keys of the table at random, within their ranges.
    if r.random() < 0.2:
        free_draw(r, t, layer)


SKIP_FREE = re.compile(r"File|Name|Input|Output|Source|Original|Width|Height|Recon|Trace|Stats|Verbose|Display|"
                       r"Report|BitDepth|YUV|RGB|Interleaved|Views|3DV|View|Profile|Level|Frames|Lambda|"
                       r"^VUI_|IntraProfile|Grayscale|Resize|SP_|SP2|ProcessInput|Lossless|SeparateColourPlane|ForceYUV400")


def free_draw(r, t, layer):
    names = [n for n, row in KEYS.items()
             if row[1] == "CFG_INT" and row[3] == 1 and row[5] - row[4] <= 8 and row[0] in ("B", layer)
             and not SKIP_FREE.search(n)]
    for n in r.sample(names, r.randint(1, 3)):
        row = KEYS[n]
        t.set("table", **{n: r.randint(row[4], row[5])})


def draw_structure(r, t):
    if r.random() < 0.45:
        kind = r.choice(("field", "adaptive", "mbaff1", "mbaff2", "mbaff3", "adaptive-mbaff"))
        kv = {"field": {"PicInterlace": 1}, "adaptive": {"PicInterlace": 2}, "mbaff1": {"MbInterlace": 1},
              "mbaff2": {"MbInterlace": 2}, "mbaff3": {"MbInterlace": 3},
              "adaptive-mbaff": {"PicInterlace": 2, "MbInterlace": r.randint(1, 3)}}[kind]
        t.set("structure", **kv)
        if r.random() < 0.2:
            t.set("structure", IntraBottom=1)
        return kv
    return {}


def repair(r, t, profile, multi, depth):
    """Mends most drawn combinations that the encoder refuses, so that most trials
    code; about one in eight is left as drawn and tests the refusal instead."""
    k = t.keys
    if r.random() < 0.12:
        return
    get = lambda name, default=0: int(k.get(name, default))
    interlace = get("PicInterlace") or get("MbInterlace")
    if multi:
        for n in ("PicInterlace", "MbInterlace", "IntraBottom"):
            k.pop(n, None)
        interlace = 0
        k.pop("RateControlEnable", None)
        k.pop("InterPredictionAtAnchor", None)
        k.pop("GradualViewRefresh", None)
        # Several views code intra periods of whole B groups only (or all intra).
        period, groups = get("IntraPeriod"), get("NumberBFrames") + 1
        if groups > 1 and period > 1 and period % groups:
            k["IntraPeriod"] = groups * max(1, period // groups)
    if depth:
        k["RDOptimization"] = 1
        k["SearchMode"] = 3
    if get("RDOptimization", 1) == 2 and profile >= 100:
        k["RDOptimization"] = 1
    if get("RDOptimization", 1) == 0 and (get("UseRDOQuant") or get("MbInterlace") == 2):
        k["RDOptimization"] = 1
    if get("RDOptimization", 1) == 3:
        k["DistortionEstimation"] = 0
    if get("NumberBFrames") and get("NumberReferenceFrames", 1) < 2:
        k["NumberReferenceFrames"] = 2
    if depth and profile in (138, 139) and "CompatibilityCategory" in k and r.random() < 0.9:
        k["CompatibilityCategory"] = 1
    if get("WPMethod") == 2 and not depth:
        k["WPMethod"] = 0
    if get("WPMCPrecision"):
        k["RDPictureDecision"], k["GenerateMultiplePPS"] = 1, 1
    if get("EnhancedBWeightSupport") == 1:
        k["EnhancedBWeightSupport"] = 2
    if get("ChromaMEEnable"):
        k["ChromaMCBuffer"] = 1
    if get("PocMemoryManagement") and get("MbInterlace"):
        k["PocMemoryManagement"] = 0
    if get("PicInterlace"):
        if get("PocMemoryManagement") >= 2:
            k["PocMemoryManagement"] = 1
        if get("ReferenceReorder") == 2:
            k["ReferenceReorder"] = 1
        k.pop("RestrictRefFrames", None)
    if get("SliceMode") == 3 and not get("SymbolMode"):
        k["SliceMode"] = 2
    if get("SubMBCodingState", 2) != 2 and not get("SymbolMode"):
        k.pop("SubMBCodingState")
    if get("UseRedundantPicture") and (get("NumberBFrames") or interlace):
        k.pop("UseRedundantPicture")
    if get("RateControlEnable") and get("IntraPeriod") == 1:
        k["RCUpdateMode"] = 1
    if get("num_slice_groups_minus1") and profile == 77:
        k.pop("num_slice_groups_minus1")
    if get("DisableIntra4x4") and get("DisableIntra16x16"):
        k.pop("DisableIntra4x4")
    if multi:
        k.pop("RestrictRefFrames", None)
    if get("RDOptimization", 1) != 2:
        k.pop("EarlySkipEnable", None)
        k.pop("SelectiveIntraEnable", None)
    if get("RDOptimization", 1) == 0:
        for n in ("RestrictRefFrames", "I16RDOpt"):
            k.pop(n, None)
    if get("RDOptimization", 1) == 3:
        k.pop("RDPictureDecision", None)
    if get("MbInterlace"):
        k.pop("ReferenceReorder", None)
    if get("UseRDOQuant"):
        k.pop("AdaptiveRounding", None)
    if get("HierarchicalCoding") == 3:
        k["HierarchicalCoding"] = 2
    if get("RateControlEnable") and get("BasicUnit") > 1:
        k["BasicUnit"] = 1


def draw_single(r, t, c):
    """One view: a profile, a format, the rest."""
    fmt = c["fmt"]
    profiles = {"400": (100, 110, 122, 244), "420": (66, 77, 88, 100, 100, 110, 122, 244),
                "422": (122, 244), "444": (244, 244, 44)}[fmt]
    profile = r.choice(profiles)
    t.set("format", ProfileIDC=profile, YUVFormat=FORMAT_INDEX[fmt], NumberOfViews=1, K3DVCoding=0)
    if fmt == "444" and r.random() < 0.3:
        t.set("format", SeparateColourPlane=1)
    if profile in (244, 44) and r.random() < 0.3:
        t.set("format", LosslessCoding=1, QPISlice=0, QPPSlice=0, QPBSlice=0)
    if profile != 66:
        draw_structure(r, t)
    draw_common(r, t, c, "T", profile, False)
    if "LosslessCoding" in t.keys:
        t.keys.update(QPISlice=0, QPPSlice=0, QPBSlice=0)
    if profile == 88 and r.random() < 0.4:
        t.set("partitions", PartitionMode=1, SymbolMode=0)
    if profile in (66, 77, 88) and r.random() < 0.25:
        t.set("slice-groups", num_slice_groups_minus1=r.randint(1, 3), slice_group_map_type=r.randint(0, 6),
              slice_group_change_direction_flag=r.randint(0, 1), slice_group_change_rate_minus1=r.randint(0, 40))
    if profile == 88 and r.random() < 0.3:
        t.set("sp-si", SPPicturePeriodicity=r.randint(1, 3), QPSPSlice=r.randint(16, 40),
              QPSISlice=r.randint(16, 40), SI_FRAMES=r.randint(0, 1))
    if profile in (66, 88) and r.random() < 0.2:
        t.set("redundant", UseRedundantPicture=1, NumRedundantHierarchy=r.randint(1, 2),
              PrimaryGOPLength=one_of(r, 1, 2, 4), NumRefPrimary=r.randint(1, 2), NumberReferenceFrames=4)
    repair(r, t, profile, False, False)


def draw_views(r, t, c, depth):
    """Non-base view edits of the view files."""
    edits = {}
    if r.random() < 0.3:
        edits["QPOffset"] = r.randint(0, 3)
    if edits:
        t.set("views", **{"views:" + k: v for k, v in edits.items()})


def draw_multi(r, t, d, c):
    """Two or three views: MVC texture, or texture plus depth with the 3D tools."""
    depth = d is not None
    if depth:
        tex_profile = r.choice((118, 128, 138, 139)) if c["views"] == 2 else r.choice((118, 138, 139))
        dep_profile = r.choice((138, 139))
        t.set("3d", ProfileIDC=tex_profile)
        d.set("3d", ProfileIDC=dep_profile)
        orders = ["".join("T%dD%d" % (v, v) for v in range(c["views"])),
                  "".join("T%d" % v for v in range(c["views"])) + "".join("D%d" % v for v in range(c["views"])),
                  "T0D0" + "".join("D%dT%d" % (v, v) for v in range(1, c["views"]))]
        t.set("3d", K3DVCodingOrder=r.choice(orders))
        if r.random() < 0.5:
            t.set("3d", CompatibilityCategory=r.randint(0, 1))
            d.set("3d", CompatibilityCategory=r.randint(0, 1))
        if tex_profile in (138, 139):
            t.keys["CompatibilityCategory"] = 1
        if tex_profile == 139 and r.random() < 0.4:
            t.set("3d-tools", DepthBasedMVP=1, CompatibilityCategory=1)
        if tex_profile == 139 and r.random() < 0.3:
            t.set("3d-tools", AdaptiveLuminanceCompensation=1)
        if r.random() < 0.3:
            d.set("3d-tools", InLoopJVF=r.randint(0, 2), ThresholdForInLoopJVF=r.randint(0, 8))
        if r.random() < 0.2:
            d.set("3d-tools", PreJVFMode=r.randint(0, 2), ThresholdForPreJVF=r.randint(0, 8))
        if dep_profile == 139:
            for k in ("IVMP", "DISP", "PSIP", "DepthRangeBasedWP", "SliceHeaderPred"):
                if r.random() < 0.3:
                    d.set("3d-tools", **{k: 1})
            if r.random() < 0.2:
                d.set("3d-tools", NonlinearDepth=1, NonlinearDepthThreshold=r.randint(0, 8))
        if r.random() < 0.2:
            d.set("3d-tools", ViewSynRDO=r.randint(0, 1))
        draw_common(r, t, c, "T", tex_profile, True)
        draw_common(r, d, c, "D", dep_profile, True)
        draw_views(r, t, c, True)
        draw_views(r, d, c, True)
        repair(r, t, tex_profile, True, True)
        repair(r, d, dep_profile, True, True)
        t.keys.pop("InLoopJVF", None)
    else:
        profile = r.choice((118, 128)) if c["views"] == 2 else 118
        t.set("mvc", ProfileIDC=profile, K3DVCoding=0, NumberOfViews=c["views"])
        if r.random() < 0.3:
            t.set("mvc", InterPredictionAtAnchor=r.randint(0, 1), GradualViewRefresh=r.randint(0, 1))
        draw_common(r, t, c, "T", profile, True)
        draw_views(r, t, c, False)
        repair(r, t, profile, True, False)


def gop_structure(k):
    """Several views code IIII, IPPP or B groups that the intra period holds
    whole; the order count's LSB spans four B groups; B pictures and a
    long-term first frame need two references; an explicit hierarchy needs its
    file; stored B pictures beside IDR pictures need order count type 0."""
    get = lambda name, default=0: int(k.get(name, default))
    b = get("NumberBFrames")
    period = get("IntraPeriod")
    if b and period > 1 and period % (b + 1):
        k["IntraPeriod"] = (period // (b + 1) + 1) * (b + 1)
    lsb = get("Log2MaxPOCLsbMinus4", KEYS["Log2MaxPOCLsbMinus4"][2])
    jump = (b + 1) * (get("FrameSkip") + 1) - 1
    if lsb >= 0 and (1 << (lsb + 3)) < 4 * jump:
        while (1 << (lsb + 3)) < 4 * jump:
            lsb += 1
        k["Log2MaxPOCLsbMinus4"] = lsb
    if get("HierarchicalCoding") == 3:  # an explicit hierarchy needs its file
        k["HierarchicalCoding"] = 2
    if b and get("BReferencePictures") and get("IDRPeriod") and get("PicOrderCntType"):
        k["PicOrderCntType"] = 0
    if (b or get("SetFirstAsLongTerm")) and get("NumberReferenceFrames", 1) < 2:
        k["NumberReferenceFrames"] = 2


TEXTURE_3D_TOOLS = ("DepthBasedMVP", "AdaptiveLuminanceCompensation", "SliceHeaderPred")
DEPTH_3D_TOOLS = ("IVMP", "DISP", "PSIP", "InLoopJVF", "PreJVFMode", "DepthRangeBasedWP", "NonlinearDepth",
                  "ViewSynRDO")

# The keys that decide the header values a predicted slice header copies.
HEADER_KEYS = ["BReferencePictures", "DisposableP", "DispPQPOffset", "PReplaceBSlice", "PicOrderCntType",
               "DirectModeType"]


def repair_3d(r, t, d, c):
    """Makes a texture-plus-depth draw meet what the 3D tools need, after every
    random draw of the trial (so that the draws of earlier trials stay): the
    coding structure of several views, the texture keys drawn in the depth
    layer, what each depth tool needs of the entropy coding, weights, camera
    information and input processing, and the coding order that depth-based
    prediction needs. One trial in ten is left as drawn, testing the refusals."""
    if r.random() < 0.1:
        return
    tex_profile, dep_profile = int(t["ProfileIDC"]), int(d["ProfileIDC"])
    get = lambda k, name, default=0: int(k.get(name, default))
    camera = get(d, "top:AcquisitionIdc", 2) != 0
    for k in (t, d):
        k["RDOptimization"] = 1
        k["SearchMode"] = 3
        k.pop("RateControlEnable", None)
        for n in ("PicInterlace", "MbInterlace", "IntraBottom", "InterPredictionAtAnchor", "GradualViewRefresh",
                  "RestrictRefFrames"):
            k.pop(n, None)
        gop_structure(k)
        if get(k, "WPMCPrecision"):
            k["RDPictureDecision"], k["GenerateMultiplePPS"] = 1, 1
        if get(k, "ChromaMEEnable"):
            k["ChromaMCBuffer"] = 1
        if get(k, "BiPredMotionEstimation") and get(k, "BiPredMESearchRange", 0) > get(k, "SearchRange", 16):
            k["BiPredMESearchRange"] = get(k, "SearchRange", 16)
        if get(k, "UseRDOQuant"):
            k.pop("AdaptiveRounding", None)
        for n in ("EarlySkipEnable", "SelectiveIntraEnable"):
            k.pop(n, None)
    # Depth-only tools in the texture layer, texture-only ones in the depth layer.
    for n in ("PreJVFMode", "ThresholdForPreJVF", "InLoopJVF", "ThresholdForInLoopJVF", "DepthRangeBasedWP"):
        t.pop(n, None)
    d.pop("AdaptiveLuminanceCompensation", None)
    if "SliceHeaderPred" in d:
        if dep_profile == 139:
            t["SliceHeaderPred"] = d["SliceHeaderPred"]
        del d["SliceHeaderPred"]
    if get(t, "SliceHeaderPred"):
        # Header prediction copies header values between the layers: both
        # decide them alike, and neither per picture.
        if get(t, "PredSliceHeaderSrc") == 0:
            t["PredSliceHeaderSrc"] = 1
        for n in HEADER_KEYS + [n for n in d if n.startswith("DF")]:
            d.pop(n, None)
        d.update({n: v for n, v in t.items() if n in HEADER_KEYS or n.startswith("DF")})
        for k in (t, d):
            for n in ("RDPictureDeblocking", "RDPictureDirectMode", "RDPSliceBTest", "ContextInitMethod"):
                k.pop(n, None)
        model = lambda k: get(k, "FixedModelNumber") if get(k, "SymbolMode") else 0
        if model(t) != model(d):
            t.pop("FixedModelNumber", None)
            d.pop("FixedModelNumber", None)
    if get(t, "WPMethod") == 2 and not camera:
        t["WPMethod"] = 0
    # The depth layer is coded as 3D-AVC only.
    d["CompatibilityCategory"] = 1
    if get(d, "PreJVFMode"):
        if camera:
            d["ProcessInput"] = 1
        else:
            d.pop("PreJVFMode")
    if get(d, "InLoopJVF") and not camera:
        d.pop("InLoopJVF")
    if get(d, "DepthRangeBasedWP"):
        if camera:
            d.update(WeightedPrediction=0, WeightedBiprediction=0, WPMethod=2)
        else:
            d.pop("DepthRangeBasedWP")
    if get(d, "WPMethod") == 2 and not camera:
        d["WPMethod"] = 0
    if get(d, "PSIP"):
        d["SymbolMode"] = 1
        d.pop("UseConstrainedIntraPred", None)
        d.pop("SubMBCodingState", None)
    if get(d, "NonlinearDepth") and "NonlinearDepthModel" not in d:
        d["NonlinearDepthModel"] = "10;20;10"
    # Depth-based prediction: a view after the base whose depth is coded first.
    if get(t, "DepthBasedMVP"):
        if not camera or tex_profile != 139:
            t.pop("DepthBasedMVP")
        else:
            t["CompatibilityCategory"] = 1
            order = t["3DVCodingOrder"]
            if not any(order.find("D%d" % v) < order.find("T%d" % v) for v in range(1, c["views"])):
                t["3DVCodingOrder"] = "T0D0" + "".join("D%dT%d" % (v, v) for v in range(1, c["views"]))


SIZES = [(176, 144)] * 6 + [(352, 288), (72, 40), (104, 88), (120, 56), (48, 48), (200, 64), (16, 16), (88, 72),
                             (64, 32), (136, 104)]


def draw_trial(seed, index):
    r = random.Random("%d/%d" % (seed, index))
    t, d = Draw(), None
    kind = r.choices(("single", "mvc", "3d"), weights=(60, 15, 25))[0]
    frames = r.randint(8, 30)
    if kind == "single":
        w, h = r.choice(SIZES)
        if w * h >= 352 * 288:
            frames = r.randint(8, 12)
        fmt = r.choices(("420", "400", "422", "444"), weights=(55, 10, 17, 18))[0]
        gen = r.choice(("interlace", "tinterlace", "noise", "fade", "detail", "motion", "cut"))
        c = {"gen": gen, "w": w, "h": h, "fmt": fmt, "frames": frames, "views": 1}
        draw_single(r, t, c)
    else:
        w, h = r.choice(((176, 144), (176, 144), (96, 64), (128, 80)))
        views = r.choice((2, 2, 3))
        c = {"gen": r.choice(("scene3d", "ff3d")), "w": w, "h": h, "views": views, "frames": min(frames, 16),
             "fmt": "420"}
        if kind == "3d":
            d = Draw()
        draw_multi(r, t, d, c)
    if r.random() < 0.05:  # more pictures asked than the source holds
        t.set("short-source", FramesToBeEncoded=c["frames"] + r.randint(1, 40))
        if d is not None:
            d.set("short-source", FramesToBeEncoded=t.keys["FramesToBeEncoded"])
    # Drawn last, so that the trials drawn before it was added stay as they were.
    if d is not None and r.random() < 0.3:
        d.set("acquisition", **{"top:AcquisitionIdc": r.choice((0, 2))})
    areas = t.areas | (d.areas if d else set()) | {kind}
    if d is not None:
        repair_3d(random.Random("%d/%d/3d" % (seed, index)), t.keys, d.keys, c)
        # Each 3D tool the trial runs with counts in an area of its own.
        areas |= {"3d:" + n for k, names in ((t.keys, TEXTURE_3D_TOOLS), (d.keys, DEPTH_3D_TOOLS)) for n in names
                  if str(k.get(n, "0")) not in ("0", "")}
    c["spec"] = content_spec(c)
    return {"name": "s%d_t%d" % (seed, index), "content": c, "tex": t.keys, "dep": d.keys if d else None,
            "areas": sorted(areas), "expect": "exact"}


# ---------------------------------------------------------------------------
# Case rows


def format_keys(keys):
    if keys is None:
        return "-"
    return " ".join("%s=%s" % (k, v) for k, v in keys.items()) or "-"


def parse_keys(text):
    text = text.strip()
    if text == "-":
        return {}
    out = {}
    for word in text.split():
        k, _, v = word.partition("=")
        out[k] = v
    return out


def case_row(trial):
    return "%s | %s | %s | %s | %s" % (trial["name"], trial["content"]["spec"], format_keys(trial["tex"]),
                                       format_keys(trial["dep"]), trial["expect"])


def parse_case(line):
    name, content, tex, dep, expect = (f.strip() for f in line.split("|"))
    c = parse_content(content)
    c["spec"] = content
    deps = parse_keys(dep)
    return {"name": name, "content": c, "tex": parse_keys(tex), "dep": deps if dep != "-" else None,
            "areas": ["case"], "expect": expect}


# ---------------------------------------------------------------------------
# Running a trial


def run(cmd, cwd, timeout):
    """Runs CMD; returns (status or None on a timeout, stdout, stderr)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode("utf-8", "replace"), (e.stderr or b"").decode("utf-8", "replace")


def edit_views(path, edits, top=None):
    """Sets the value of KEY in every non-base view block of a view file (the
    keys of a block are read in a fixed order, so each keeps its line), and of
    the keys of TOP in the lines before the first view block."""
    out, view = [], None
    top = top or {}
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        m = re.match(r"ViewId (\d+)", line)
        if m:
            view = int(m.group(1))
        word = line.split(" ", 1)[0]
        if view and word in edits:
            line = "%s %s" % (word, edits[word])
        elif view is None and word in top:
            line = "%s %s" % (word, top[word])
        out.append(line)
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def slice_group_file(path, keys, c, seed):
    """A slice-group map file for the map types that read one, drawn from SEED
    (the trial's name), so that a trial or case row makes the same map each run."""
    groups = int(keys.get("num_slice_groups_minus1", 0))
    mtype = int(keys.get("slice_group_map_type", 0))
    interlace = int(keys.get("PicInterlace", 0)) or int(keys.get("MbInterlace", 0))
    wmb = (c["w"] + 15) // 16
    hmb = (c["h"] + (31 if interlace else 15)) // (32 if interlace else 16) * (2 if interlace else 1)
    units = wmb * (hmb // 2 if interlace else hmb)
    r = random.Random("groups/" + seed)
    lines = []
    if mtype == 0:
        lines = [str(r.randint(0, max(0, units // 2))) for _ in range(groups + 1)]
    elif mtype == 2:
        for _ in range(groups):
            a, b = r.randrange(units), r.randrange(units)
            tl, br = min(a, b), max(a, b)
            if tl % wmb > br % wmb:  # keep the corner right of and below the first
                tl, br = tl - tl % wmb + br % wmb, br - br % wmb + tl % wmb
            if r.random() < 0.1 and tl != br:  # a corner left of or above the first, to be refused
                tl, br = br, tl
            lines += [str(tl), str(br)]
    elif mtype == 6:
        lines = [str(r.randint(0, groups)) for _ in range(units)]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def message_lines(out, err):
    """Where a refusal stands: the error stream and the last lines of the report."""
    lines = [l for l in (out.splitlines()[-2:] + err.splitlines()) if l.strip()]
    return [l for l in lines if not l.startswith("Parsing command line string") and not l.startswith("Parsing Configfile")
            and not re.search(r"matrix definition not found|^Warning", l)]


def naming_lines(out, err):
    """The lines that may name a refusal's keys: the message lines, and any
    line with a "[keys: ...]" list (a message that the run's report follows)."""
    return message_lines(out, err) + [l for l in out.splitlines() if "[keys: " in l]


def names_a_key(out, err):
    """A refusal message names a key of the table."""
    return any(any(w in KEYS for w in KEY_WORDS.findall(line)) for line in naming_lines(out, err))


def refusal_lines(out, err):
    return " / ".join(message_lines(out, err)[-3:])[:300]


def ffmpeg_decodes(tex, multi):
    """ffmpeg decodes the base view of this configuration."""
    if int(tex.get("PartitionMode", 0)) or int(tex.get("num_slice_groups_minus1", 0)):
        return False
    # ffmpeg leaves the edge between the first two macroblock rows of a field
    # picture unfiltered under deblocking_filter_idc 2 where H.264 8.7 filters
    # it (both macroblocks lie in one slice).
    if int(tex.get("PicInterlace", 0)) and int(tex.get("DFParametersFlag", 0)) and \
            any(str(v) == "2" for k, v in tex.items() if k.startswith("DFDisable")):
        return False
    # Lossless coding bypasses the transform of every plane where QP'Y is 0, and of none
    # where it is not (H.264 8.5.12). ffmpeg judges each plane by its own QP: it scales
    # chroma levels when a positive offset lifts the chroma QP above 0, and bypasses the
    # chroma transform when a negative one brings it to 0 under a QP'Y above 0 (rate
    # control, QP keys above 0).
    if int(tex.get("LosslessCoding", 0)) and any(int(tex.get(k, 0)) != 0 for k in
                                                 ("ChromaQPOffset", "CbQPOffset", "CrQPOffset")):
        return False
    # MBAFF pairs of both kinds with constrained intra prediction: a field macroblock
    # beside a frame pair of one intra and one inter macroblock has one usable half of
    # its left column (H.264 6.4.12.2, 8.3.4). ffmpeg then turns a vertical chroma
    # prediction into DC, and in 4:2:2 takes the halves as four rows, not eight.
    if int(tex.get("MbInterlace", 0)) in (2, 3) and int(tex.get("UseConstrainedIntraPred", 0)):
        return False
    # Field pictures coded as B with past references only (BReferencePictures 2, a P
    # picture tried as B, or B pictures before a disposable P picture): the second field's RefPicList1[0] is the frame's first field,
    # whose macroblock is the co-located one of direct prediction (H.264 8.4.1.2.1).
    # ffmpeg reads the frame/field kind of the co-located pair from the current field's
    # own, not yet decoded, macroblock and then takes a frame pair's two rows.
    if int(tex.get("PicInterlace", 0)) and (int(tex.get("BReferencePictures", 0)) == 2 or
                                            int(tex.get("RDPSliceBTest", 0)) or
                                            (int(tex.get("DisposableP", 0)) and int(tex.get("NumberBFrames", 0)))):
        return False
    if int(tex.get("SPPicturePeriodicity", 0)) or int(tex.get("SI_FRAMES", 0)):
        return False
    # The second field of a long-term IDR frame marks itself long-term with
    # operation 6, as H.264 7.4.3.3 requires; ffmpeg then drops the first
    # field's reference marking and misses it in later lists.
    if int(tex.get("SetFirstAsLongTerm", 0)) and int(tex.get("PicInterlace", 0)):
        return False
    if int(tex.get("SeparateColourPlane", 0)):
        return False
    # ffmpeg decodes the pictures after a later IDR picture otherwise when that
    # picture has a redundant copy (without the redundant slices it decodes
    # them as quillplay does).
    if int(tex.get("UseRedundantPicture", 0)) and int(tex.get("IDRPeriod", 0)):
        return False
    return True


def pix_fmt_of(tex, c):
    # ffmpeg decodes 4:0:0 as 4:2:0 with grey chroma.
    return "yuv420p" if c["fmt"] == "400" else PIX_FMT[c["fmt"]]


def luma_only(path, luma):
    with open(path, "rb") as f:
        data = f.read()
    step = luma * 3 // 2
    with open(path, "wb") as f:
        for i in range(0, len(data), step):
            f.write(data[i:i + luma])


def execute(trial, work, keep=False):
    """Runs one trial in a fresh folder under WORK; returns (verdict, detail).
    An expectation "exact same:K=V,..." (or "differs:K=V,...") codes the trial a
    second time with those keys and wants the same reconstructions (or a
    different stream), both runs exact."""
    words = trial["expect"].split()
    d = tempfile.mkdtemp(prefix=trial["name"] + ".", dir=work)
    try:
        verdict, detail = execute_in(dict(trial, expect=words[0]), d)
        if verdict != "ok" or len(words) < 2:
            return verdict, detail
        if words[1] == "open-gop":
            return random_access(trial, d)
        kind, _, changes = words[1].partition(":")
        other = dict(trial["tex"], **dict(kv.split("=", 1) for kv in changes.split(",")))
        d2 = d + ".second"
        os.makedirs(d2)
        verdict, detail = execute_in(dict(trial, tex=other, expect="exact"), d2)
        if verdict != "ok":
            return verdict, "with %s: %s" % (changes, detail)
        if kind == "differs":
            if same_file(os.path.join(d, "stream.264"), os.path.join(d2, "stream.264")):
                return "no-effect", "the stream with %s equals the first" % changes
        else:
            for f in sorted(os.listdir(d)):
                if (f.startswith("rt") or f.startswith("rd")) and not same_file(os.path.join(d, f), os.path.join(d2, f)):
                    return "mismatch", "%s with %s differs from the first run's" % (f, changes)
        return "ok", ""
    finally:
        if not keep:
            shutil.rmtree(d, ignore_errors=True)
            shutil.rmtree(d + ".second", ignore_errors=True)


def nal_units(data):
    """The NAL units of an Annex B stream (without start codes)."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, st in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        units.append(data[st:end].rstrip(b"\x00"))
    return units


def slice_type_of(unit):
    """slice_type of a slice NAL unit (first_mb_in_slice and slice_type, two ue(v) codes)."""
    rbsp = unit[1:12].replace(b"\x00\x00\x03", b"\x00\x00")
    bits = "".join("{:08b}".format(b) for b in rbsp)
    pos, values = 0, []
    for _ in range(2):
        zeros = 0
        while bits[pos] == "0":
            zeros += 1
            pos += 1
        values.append(int(bits[pos:pos + zeros + 1], 2) - 1)
        pos += zeros + 1
    return values[1] % 5


def random_access(trial, d):
    """Open GOP: the stream cut at its last non-IDR intra picture (parameter sets
    kept) decodes in ffmpeg to the reconstruction's pictures from that one on."""
    c = trial["content"]
    with open(os.path.join(d, "stream.264"), "rb") as f:
        units = nal_units(f.read())
    params = [u for u in units if u and u[0] & 31 in (7, 8)]
    cut = None
    for i, u in enumerate(units):
        if u and u[0] & 31 == 1 and slice_type_of(u) == 2:
            cut = i
    if cut is None:
        return "no-effect", "no intra picture after the first"
    with open(os.path.join(d, "cut.264"), "wb") as f:
        for u in params + units[cut:]:
            f.write(b"\x00\x00\x00\x01" + u)
    status, _, err = run(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-f", "h264", "-i", "cut.264", "-fps_mode",
                          "passthrough", "-f", "rawvideo", "-pix_fmt", pix_fmt_of(trial["tex"], c), "cut.yuv"], d, 600)
    if status != 0:
        return "ffmpeg", "ffmpeg exit %s on the cut stream: %s" % (status, err.strip()[:200])
    pic = picture_bytes(c)
    with open(os.path.join(d, "cut.yuv"), "rb") as f:
        tail = f.read()
    rec = [f for f in os.listdir(d) if f.startswith("rtV0") or f == "rt.yuv"][0]
    with open(os.path.join(d, rec), "rb") as f:
        full = f.read()
    if not tail or full[len(full) - len(tail):] != tail:
        return "mismatch", "decoding from the intra picture gives %d pictures unlike the reconstruction's last" % (
            len(tail) // pic)
    return "ok", ""


def same_file(a, b):
    if not os.path.exists(a) or not os.path.exists(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def execute_in(trial, d):
    c, tex, dep = trial["content"], dict(trial["tex"]), trial["dep"]
    try:
        make_content(c, d)
    except (subprocess.CalledProcessError, OSError) as e:
        return "content", "content generator failed: %s" % e
    multi = c["gen"] in ("scene3d", "ff3d")
    # "file:NAME=line/line/..." words write a file of the trial (a slice-group map, say).
    for k, v in tex.items():
        if k.startswith("file:"):
            with open(os.path.join(d, k[5:]), "w") as f:
                f.write("\n".join(str(v).split("/")) + "\n")
    view_edits = {k[6:]: v for k, v in tex.items() if k.startswith("views:")}
    top_edits = {k[4:]: v for k, v in tex.items() if k.startswith("top:")}
    tex = {k: v for k, v in tex.items() if not k.startswith(("views:", "file:", "top:"))}
    dep_view_edits, dep_top_edits = {}, {}
    if dep is not None:
        dep_view_edits = {k[6:]: v for k, v in dep.items() if k.startswith("views:")}
        dep_top_edits = {k[4:]: v for k, v in dep.items() if k.startswith("top:")}
        dep = {k: v for k, v in dep.items() if not k.startswith(("views:", "top:"))}
    frames = c["frames"]
    size = ["SourceWidth=%d" % c["w"], "SourceHeight=%d" % c["h"], "OutputWidth=%d" % c["w"],
            "OutputHeight=%d" % c["h"], "OriginalWidth=%d" % c["w"], "OriginalHeight=%d" % c["h"]]
    base = {"FramesToBeEncoded": str(frames), "ReconFile1": "rt.yuv", "OutputFile": "stream.264"}
    if multi:
        if view_edits or top_edits:
            edit_views(os.path.join(d, "views_texture.cfg"), view_edits, top_edits)
        if dep_view_edits or dep_top_edits:
            edit_views(os.path.join(d, "views_depth.cfg"), dep_view_edits, dep_top_edits)
        cmd = [QUILLPACK, "-d", "encoder_texture.cfg"]
        if dep is not None:
            cmd += ["-depd", "encoder_depth.cfg"]
        else:
            base["3DVCoding"] = "0"
    else:
        base.update(InputFile="src.yuv", NumberOfViews="1", YUVFormat=str(FORMAT_INDEX[c["fmt"]]))
        base["3DVCoding"] = "0"
        cmd = [QUILLPACK, "-d", os.path.join(SOURCE_DIR, "cfg", "encoder_texture.cfg")]
        base["3DVConfigFile"] = '""'
        base["StatsFile"] = '""'
    if int(tex.get("num_slice_groups_minus1", 0)) and int(tex.get("slice_group_map_type", 0)) in (0, 2, 6):
        if "SliceGroupConfigFileName" not in tex:
            slice_group_file(os.path.join(d, "groups.cfg"), tex, c, trial["name"])
            base["SliceGroupConfigFileName"] = "groups.cfg"
    settings = size + ["%s=%s" % kv for kv in base.items()] + ["%s=%s" % kv for kv in tex.items()]
    for s in settings:
        cmd += ["-p", s]
    if dep is not None:
        dbase = {"FramesToBeEncoded": str(frames), "ReconFile1": "rd.yuv"}
        for s in ["%s=%s" % kv for kv in dbase.items()] + ["%s=%s" % kv for kv in dep.items()]:
            cmd += ["-depp", s]
    with open(os.path.join(d, "command.txt"), "w") as f:
        f.write(" ".join(cmd) + "\n")
    status, out, err = run(cmd, d, ENCODE_TIMEOUT)
    with open(os.path.join(d, "enc.log"), "w") as f:
        f.write(out + err)
    expect = trial["expect"]
    if status is None:
        # Still writing pictures at the limit: a slow configuration (heavy tools
        # on a loaded machine), not a hang; a stream untouched for a quarter of
        # the limit is stuck inside a picture.
        stream = os.path.join(d, "stream.264")
        idle = time.time() - os.path.getmtime(stream) if os.path.exists(stream) else ENCODE_TIMEOUT
        if idle < max(60, ENCODE_TIMEOUT / 4):
            return "slow", "encoder still coding after %d s (last picture %d s ago)" % (ENCODE_TIMEOUT, idle)
        return "hang", "encoder ran longer than %d s, nothing written for %d s" % (ENCODE_TIMEOUT, idle)
    report = sanitizer_report(err)
    if report:
        return "sanitizer", "quillpack: " + report
    if status < 0 or status in (134, 136, 139):
        return "crash", "encoder signal %d: %s" % (-status if status < 0 else status - 128, refusal_lines(out, err))
    if status != 0:
        named = names_a_key(out, err)
        # A stop after pictures were coded is no refusal: the configuration was taken.
        began = re.search(r"^\d{5}\((IDR| I | P | B |SP |SI |NVB)", out, re.M)
        if expect.startswith("refuse:") and not began:
            key = expect[7:]
            ok = any(key in KEY_WORDS.findall(l) for l in naming_lines(out, err))
            return ("ok", "refused") if ok else ("refusal", "exit %d, %s not named: %s" % (status, key,
                                                                                           refusal_lines(out, err)))
        # The slice-count limit of a picture is a limit of this encoder, met
        # with slices of few bytes or macroblocks.
        if any("Too many slices per picture" in l for l in message_lines(out, err)):
            return "limit", "exit %d: too many slices per picture" % status
        if began:
            return "abort", "exit %d after coding began: %s" % (status, refusal_lines(out, err))
        if named:
            return "refused", "exit %d: %s" % (status, refusal_lines(out, err))
        return "refusal-unnamed", "exit %d: %s" % (status, refusal_lines(out, err))
    if expect.startswith("refuse:"):
        return "refusal", "coded where a refusal naming %s was expected" % expect[7:]
    return check_output(trial, d, tex, dep, multi, c)


# The first line of a report of AddressSanitizer (leaks included) or
# UndefinedBehaviorSanitizer in a program's standard error (a sanitizer build's
# run, encoder_campaign.sh --sanitize), or None.
SANITIZER_LINE = re.compile(r"runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)|SUMMARY: UndefinedBehaviorSanitizer")


def sanitizer_report(err):
    line = next((l for l in err.splitlines() if SANITIZER_LINE.search(l)), None)
    return line.strip()[:300] if line else None


def check_output(trial, d, tex, dep, multi, c):
    recs = sorted(f for f in os.listdir(d) if f.startswith("rt") or f.startswith("rd"))
    if not recs:
        return "mismatch", "no reconstruction written"
    pic = picture_bytes(c)
    # 3:2 pulldown makes five pictures of four source frames.
    most = c["frames"] * 5 // 4 + 1 if int(tex.get("Enable32Pulldown", 0)) else c["frames"]
    for f in recs:
        n = os.path.getsize(os.path.join(d, f))
        # Nothing past the source: at most as many pictures as the source holds.
        if n % pic or n // pic > most:
            return "frames", "%s holds %d bytes, %.2f pictures of a %d-picture source" % (f, n, n / pic, c["frames"])
    # A source shorter than FramesToBeEncoded: the corrected count printed is
    # the number of pictures coded (FrameSkip leaves frames out; with 3:2
    # pulldown pictures and source frames differ by design).
    if not multi and not int(tex.get("Enable32Pulldown", 0)):
        with open(os.path.join(d, "enc.log")) as f:
            told = [int(n) for n in re.findall(r"Incorrect FramesToBeEncoded: actual number is +(-?\d+)", f.read())]
        coded = os.path.getsize(os.path.join(d, recs[0])) // pic
        if any(n != coded for n in told):
            return "frames", "the encoder gave %s as the number of frames, and coded %d" % (told, coded)
    # Every view of both layers codes the same pictures: an access unit lacks no view component.
    counts = {f: os.path.getsize(os.path.join(d, f)) // pic for f in recs}
    if len(set(counts.values())) > 1:
        return "frames", "the views hold unlike numbers of pictures: %s" % ", ".join(
            "%s %d" % kv for kv in sorted(counts.items()))
    # The reconstruction of 4:0:0 holds luma only.
    status, out, err = run([QUILLPLAY, "-d", os.path.join(SOURCE_DIR, "cfg", "decoder.cfg"), "-p",
                       "OutputFileForTexture=dt.yuv", "-p", "OutputFileForDepth=dd.yuv", "-p",
                       "WriteUVForTexture=%d" % (c["fmt"] != "400"), "-i", "stream.264"], d, ENCODE_TIMEOUT)
    with open(os.path.join(d, "dec.log"), "w") as f:
        f.write(out + err)
    report = sanitizer_report(err)
    if report:
        return "sanitizer", "quillplay: " + report
    if status is None:
        return "decoder", "quillplay hangs"
    if status != 0:
        return "decoder", "quillplay exit %d: %s" % (status, refusal_lines(out, err))
    decs = sorted(f for f in os.listdir(d) if f.startswith("dt") or f.startswith("dd"))
    want = sorted("d" + f[1:] for f in recs)
    if decs != want:
        return "mismatch", "reconstructions %s, quillplay wrote %s" % (recs, decs)
    # SkipDeBlockNonRef leaves the reconstruction of non-reference pictures
    # unfiltered, not the stream: the decoders filter them. Then quillplay's
    # base view is held against ffmpeg's instead.
    # Each layer has its own key: the depth reconstruction (rd*) follows the depth layer's.
    unfiltered = int(tex.get("SkipDeBlockNonRef", 0)) != 0
    depth_unfiltered = dep is not None and int(dep.get("SkipDeBlockNonRef", 0)) != 0
    for f in recs:
        a, b = os.path.join(d, f), os.path.join(d, "d" + f[1:])
        where = first_difference(a, b, pic)
        if where and not (depth_unfiltered if f.startswith("rd") else unfiltered):
            return "mismatch", "quillplay %s differs from %s %s" % ("d" + f[1:], f, where)
    if ffmpeg_decodes(tex, multi):
        base = [("d" if unfiltered else "r") + f[1:] for f in recs if f.startswith("rtV0") or f == "rt.yuv"]
        if base:
            ff = os.path.join(d, "ff.yuv")
            # One thread: ffmpeg's frame threads decoded one field-and-MBAFF stream
            # differently in one run of eight. Strict: without a reorder bound in
            # the sequence set ffmpeg otherwise guesses its output delay, and drops
            # a picture where the stream reorders deeper than it guessed (B pictures
            # of two levels after a GOP of one); strict, it waits as the DPB allows.
            status, out, err = run(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-strict", "1", "-f", "h264",
                                    "-i", "stream.264",
                                    "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", pix_fmt_of(tex, c), ff],
                                   d, 600)
            if status != 0:
                return "ffmpeg", "ffmpeg exit %s: %s" % (status, err.strip()[:200])
            if c["fmt"] == "400":
                luma_only(ff, c["w"] * c["h"])
            where = first_difference(os.path.join(d, base[0]), ff, pic)
            if where:
                return "ffmpeg", "ffmpeg differs from %s %s" % (base[0], where)
    return "ok", ""


def first_difference(a, b, pic):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        x, y = fa.read(), fb.read()
    if x == y:
        return None
    if len(x) != len(y):
        return "(%d against %d pictures)" % (len(x) // pic, len(y) // pic)
    i = next(i for i in range(len(x)) if x[i] != y[i])
    return "(first in picture %d)" % (i // pic)


# A source the generators could not make (quill-scene is this project's own
# program; a fixed ffmpeg graph that fails leaves its trials untested) is a
# fault too: the trial tested nothing.
FAULTS = ("crash", "hang", "sanitizer", "abort", "no-effect", "mismatch", "decoder", "ffmpeg", "frames", "refusal",
          "refusal-unnamed", "content")


# ---------------------------------------------------------------------------
# Reduction


def reduce_trial(trial, work, verdict):
    """Drops keys, pictures and views while the trial fails the same way."""
    def fails(t):
        v, _ = execute(t, work)
        return v == verdict

    best = dict(trial, tex=dict(trial["tex"]), dep=dict(trial["dep"]) if trial["dep"] is not None else None,
                content=dict(trial["content"]))
    # Fewer pictures.
    for frames in (8, 10, 12, 16, 20):
        if frames >= best["content"]["frames"]:
            break
        t = dict(best, content=dict(best["content"], frames=frames))
        t["content"]["spec"] = content_spec(t["content"])
        if fails(t):
            best = t
            break
    # Fewer keys, one at a time, in both layers.
    for layer in ("tex", "dep"):
        if best[layer] is None:
            continue
        for k in list(best[layer]):
            if k in ("ProfileIDC", "NumberOfViews", "3DVCoding", "YUVFormat"):
                continue
            keys = dict(best[layer])
            del keys[k]
            t = dict(best, **{layer: keys})
            if fails(t):
                best = t
    if best["dep"] is not None and not best["dep"]:
        best["dep"] = {}
    best["name"] = trial["name"] + "_reduced"
    return best


# ---------------------------------------------------------------------------
# Front end


def run_trials(trials, jobs, work, keep, log, verbose=False):
    counts = {}  # area -> {verdict: n}
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(execute, t, work, keep): t for t in trials}
        for fut in concurrent.futures.as_completed(futures):
            t = futures[fut]
            verdict, detail = fut.result()
            for area in t["areas"] + ["all"]:
                counts.setdefault(area, {}).setdefault(verdict, 0)
                counts[area][verdict] += 1
            if verbose:
                print("%s [%s] %s" % (t["name"], verdict, detail), file=log, flush=True)
            if verdict in FAULTS:
                failures.append((t, verdict, detail))
                print("FAIL %s [%s] %s\n  %s" % (t["name"], verdict, detail, case_row(t)), file=log, flush=True)
    return counts, failures


def print_counts(counts, out):
    cols = ["ok", "refused", "limit", "slow"] + list(FAULTS)
    width = max([16] + [len(a) for a in counts])
    print("%-*s %6s " % (width, "area", "trials") + " ".join("%8s" % c[:8] for c in cols), file=out)
    for area in sorted(counts, key=lambda a: (a == "all", a)):
        row = counts[area]
        print("%-*s %6d " % (width, area, sum(row.values())) + " ".join("%8d" % row.get(c, 0) for c in cols),
              file=out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("mode", choices=("run", "show", "reduce", "cases", "tally"))
    ap.add_argument("file", nargs="?")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--trial", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    ap.add_argument("--work", default=None)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="a line for every trial")
    ap.add_argument("--unnamed-fails", action="store_true",
                    help="count refusals whose message names no key as failures")
    ap.add_argument("--kinds", default="",
                    help="run only trials of these kinds (comma-separated: single, mvc, 3d); the trial numbers "
                         "stay those of the full draw, so show and reduce rebuild them")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="quill_encoder_fuzz.")
    os.makedirs(work, exist_ok=True)
    if a.mode == "show":
        print(case_row(draw_trial(a.seed, a.trial)))
        return 0
    if a.mode == "reduce":
        # A drawn trial, or each case row of FILE (a campaign's failing rows,
        # whose draws a later tester may make otherwise).
        if a.file:
            with open(a.file) as f:
                trials = [parse_case(l) for l in f if l.strip() and not l.lstrip().startswith("#")]
        else:
            trials = [draw_trial(a.seed, a.trial)]
        for t in trials:
            verdict, detail = execute(t, work)
            print("%s: [%s] %s" % (t["name"], verdict, detail), flush=True)
            if verdict in FAULTS:
                print(case_row(reduce_trial(t, work, verdict)), flush=True)
        return 0
    if a.mode == "tally":
        # Counts by area of a campaign log written with --verbose (also of an interrupted one).
        counts = {}
        for line in open(a.file):
            m = re.match(r"^s(\d+)_t(\d+) \[([a-z-]+)\]", line)
            if not m:
                continue
            t = draw_trial(int(m.group(1)), int(m.group(2)))
            for area in t["areas"] + ["all"]:
                counts.setdefault(area, {}).setdefault(m.group(3), 0)
                counts[area][m.group(3)] += 1
        print_counts(counts, sys.stdout)
        return 0
    if a.mode == "cases":
        with open(a.file) as f:
            trials = [parse_case(l) for l in f if l.strip() and not l.lstrip().startswith("#")]
    else:
        kinds = set(k for k in a.kinds.split(",") if k)
        trials, i = [], a.first
        while len(trials) < a.trials:
            t = draw_trial(a.seed, i)
            i += 1
            if not kinds or kinds & set(t["areas"]):
                trials.append(t)
    counts, failures = run_trials(trials, a.jobs, work, a.keep, sys.stdout, a.verbose)
    print_counts(counts, sys.stdout)
    real = [f for f in failures if f[1] != "refusal-unnamed" or a.unnamed_fails or a.mode == "cases"]
    print("%d trials, %d failed" % (len(trials), len(real)))
    if not a.keep and not a.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if real else 0


if __name__ == "__main__":
    sys.exit(main())
