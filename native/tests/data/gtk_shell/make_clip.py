#!/usr/bin/env python3
"""Writes clip.webm: 3 s of GStreamer's test pattern, 64x48 at 10 frames/s, VP8 in WebM,
through the GStreamer library of the system (ctypes; no GStreamer tools or headers needed)."""
import ctypes
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "clip.webm")
gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gst.gst_parse_launch.restype = ctypes.c_void_p
gst.gst_parse_launch.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
gst.gst_element_get_bus.restype = ctypes.c_void_p
gst.gst_element_get_bus.argtypes = [ctypes.c_void_p]
gst.gst_element_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
gst.gst_bus_timed_pop_filtered.restype = ctypes.c_void_p
gst.gst_bus_timed_pop_filtered.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int]
gst.gst_init(None, None)
desc = ("videotestsrc num-buffers=30 pattern=smpte ! video/x-raw,width=64,height=48,framerate=10/1 "
        "! vp8enc deadline=1 keyframe-max-dist=5 ! webmmux ! filesink location=" + out)
pipeline = gst.gst_parse_launch(desc.encode(), None)
if not pipeline:
    sys.exit("pipeline refused")
bus = gst.gst_element_get_bus(pipeline)
gst.gst_element_set_state(pipeline, 4)  # PLAYING
GST_MESSAGE_EOS, GST_MESSAGE_ERROR = 1 << 0, 1 << 1
msg = gst.gst_bus_timed_pop_filtered(bus, ctypes.c_uint64(-1).value, GST_MESSAGE_EOS | GST_MESSAGE_ERROR)
gst.gst_element_set_state(pipeline, 1)  # NULL
print(out, os.path.getsize(out))
