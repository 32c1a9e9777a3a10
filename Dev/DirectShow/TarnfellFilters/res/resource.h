// Resource identifiers of the filter library.
#define IDD_ABOUT 103
#define IDS_ABOUT_TITLE 183
#define IDC_ABOUT_FILE_VERSION 1045
#define IDC_ABOUT_PRODUCT_VERSION 1046
#define IDC_ABOUT_FILE 1047
