// The external device control values: the transport modes of
// IAMExtTransport::put_Mode and get_Mode.
#pragma once

#define ED_BASE 0x1000L

#define ED_MODE_PLAY (ED_BASE + 200L)
#define ED_MODE_STOP (ED_BASE + 201L)
#define ED_MODE_FREEZE (ED_BASE + 202L)
#define ED_MODE_THAW (ED_BASE + 203L)
#define ED_MODE_FF (ED_BASE + 204L)
#define ED_MODE_REW (ED_BASE + 205L)
