// Identifiers of the property page tests' resources.
#define IDD_PAGE_LEVELS 201
#define IDD_PAGE_SOURCE 202
#define IDS_PAGE_LEVELS 301
#define IDS_PAGE_SOURCE 302
#define IDC_PAGE_CHECK 2101
#define IDC_PAGE_EDIT 2102
