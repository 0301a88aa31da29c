"""TuftWillow Flasher: firmware analysis and board programming."""

__version__ = "0.1.4"
