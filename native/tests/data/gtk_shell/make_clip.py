#!/usr/bin/env python3
"""Encodes VP8 in WebM through the GStreamer library of the system (ctypes; no GStreamer tools
or headers needed).

Without arguments: writes clip.webm beside this script, 3 s of GStreamer's test pattern, 64x48
at 10 frames/s (the window smoke test's clip).
With arguments: make_clip.py IN.i420 WIDTH HEIGHT FPS OUT.webm encodes raw I420 frames (the
browser tests and the window's video stage write them, luma in video range)."""
import ctypes
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gst.gst_parse_launch.restype = ctypes.c_void_p
gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gst.gst_element_get_bus.restype = ctypes.c_void_p
gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
gst.gst_message_unref.argtypes = [ctypes.c_void_p]
gst.gst_object_unref.argtypes = [ctypes.c_void_p]
gst.gst_message_get_structure.restype = ctypes.c_void_p
gst.gst_message_get_structure.argtypes = [ctypes.c_void_p]
gst.gst_structure_get_name.restype = ctypes.c_char_p
gst.gst_structure_get_name.argtypes = [ctypes.c_void_p]
gst.gst_init(None, None)

if len(sys.argv) == 1:
    out = os.path.join(here, "clip.webm")
    desc = ("videotestsrc num-buffers=30 pattern=smpte ! video/x-raw,width=64,height=48,framerate=10/1 "
            "! vp8enc deadline=1 keyframe-max-dist=5 ! webmmux ! filesink location=" + out)
elif len(sys.argv) == 6:
    src, width, height, fps, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    # Good quality at any size: the stars of a test field must survive the encoding.
    desc = ("filesrc location=\"%s\" ! rawvideoparse format=i420 width=%d height=%d framerate=%d/1 "
            "! vp8enc deadline=1 cpu-used=8 end-usage=cq cq-level=4 min-quantizer=0 max-quantizer=12 "
            "keyframe-max-dist=%d threads=2 ! webmmux ! filesink location=\"%s\"" % (src, width, height, fps, fps, out))
else:
    sys.exit("usage: make_clip.py [IN.i420 WIDTH HEIGHT FPS OUT.webm]")

pipeline = gst.gst_parse_launch(desc.encode(), None)
if not pipeline:
    sys.exit("pipeline refused")
bus = gst.gst_element_get_bus(pipeline)
gst.gst_element_set_state(pipeline, 4)  # PLAYING
GST_MESSAGE_EOS, GST_MESSAGE_ERROR = 1 << 0, 1 << 1
msg = gst.gst_bus_timed_pop_filtered(bus, ctypes.c_uint64(-1).value, GST_MESSAGE_EOS | GST_MESSAGE_ERROR)
# An end of stream has no structure; an error's structure is named GstMessageError.
failed = not msg
if msg:
    st = gst.gst_message_get_structure(msg)
    failed = bool(st) and gst.gst_structure_get_name(st) == b"GstMessageError"
    gst.gst_message_unref(msg)
gst.gst_element_set_state(pipeline, 1)  # NULL
gst.gst_object_unref(bus)
gst.gst_object_unref(pipeline)
if failed or not os.path.exists(out) or os.path.getsize(out) == 0:
    sys.exit("encoding failed: " + out)
print(out, os.path.getsize(out))
