"""What the card and the library fix about the sample stream: the clock,
the channels and the words discarded at the start, and the layout of a
sample word."""

CHANNEL_COUNT = 16
BASE_CLOCK_HZ = 40_000_000
# TQX5903_InitDeviceAD reads and discards the first words after the start;
# the time axis counts them.
WORDS_DISCARDED_AT_START = 512
TRIGGER_LEVEL_LIMIT_MV = 10_000
ANALOG_OUTPUTS = 8
COUNTERS = 3
DA_CODE_LIMIT = 4095

# A sample word is `channel << 12 | code` on the virtual card: the code is the
# low 12 bits.
CODE_MASK = 0x0FFF
MID_SCALE_CODE = 2048

# Fields of the acquisition record.
TRIGGER_ON_LEVEL = 1  # TriggerMode: start when the first channel crosses the level
TRIGGER_RISING = 0    # TriggerDir
TRIGGER_FALLING = 1
GROUP_MODE_BIT = 1    # ADMode bit 0
TICKS_PER_MICROSECOND = 40

# Status byte 14 bit 0: the card dropped samples because the reader fell behind.
OVERRUN_BYTE = 14
OVERRUN_BIT = 0x01
