// A shared library that defines nothing: it stands for one of FFmpeg's libraries whose functions are missing.
