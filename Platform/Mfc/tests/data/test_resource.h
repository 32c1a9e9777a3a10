// Identifiers of the test module's resources.
#define IDR_ACCELERATORS 128
#define IDR_CONTEXT 140
#define IDI_APP 171
#define IDR_SKIN 301
#define IDB_TINY 302
#define IDD_INSERTTAPE 1075
#define IDC_TAPE_MESSAGE 1086
#define IDS_INSERT_TAPE 61
#define IDS_SECOND 62
// String tables are stored in blocks of sixteen ids: 61 and 62 share block 4 (61 / 16 + 1), while
// 100 lies in block 7.
#define IDS_OTHER_BLOCK 100
#define ID_EDIT_COPY 57634
#define ID_EDIT_CUT 57635
#define ID_EDIT_PASTE 57637
#define ID_EDIT_UNDO 57643
#define ID_NEXT_PANE 57680
#define ID_PREV_PANE 57681
