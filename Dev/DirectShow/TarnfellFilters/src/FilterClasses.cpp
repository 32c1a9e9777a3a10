// The library's classes as the class factory serves them: one class per
// card and channel for every filter family and page (each a thin subclass of
// its family, so that every row has a class of its own), the template table
// and the setup records, and the module's entry points: registration by the
// number of installed cards, and the binding of the device library when the
// module loads.
#include <streams.h>

#include "AboutPage.h"
#include "AudioPages.h"
#include "AudioRenderer.h"
#include "AudioSource.h"
#include "EmbAudioRenderer.h"
#include "EmbAudioSource.h"
#include "VideoPages.h"
#include "VideoRenderer.h"
#include "VideoSource.h"
#include "CardClaim.h"
#include "ClassTable.h"
#include "CreationRules.h"
#include "LibraryState.h"
#include "Registration.h"

namespace {

// Builds any property page of the table: g_Templates instantiates this once per page class and
// stores the function's address, so a page needs nothing but a constructor taking (outer, phr).
// The base-class factory calls it when a client asks for the row's CLSID and hands in an HRESULT
// preset to success.
template <class Page>
CUnknown* CreatePage(LPUNKNOWN outer, HRESULT* phr) {
  // The nothrow form yields null instead of an exception, which must not cross the COM boundary.
  // The constructor receives phr itself, so a failure it reports there reaches the factory
  // directly; the factory then deletes the page that is returned here.
  CUnknown* page = new (std::nothrow) Page(outer, phr);
  // Written just for a null page. When the object exists, *phr is left as the constructor set it,
  // so a constructor error is not overwritten.
  if (!page) *phr = E_OUTOFMEMORY;
  // The page goes out with no reference added; the base-class factory takes the first reference
  // and queries the interface the client wanted.
  return page;
}

// Major type and subtype as the filter mapper stores them: uncompressed PCM is the one audio type
// the audio records announce. This is registration data for filter lookup and does not by itself
// limit what a pin accepts when it is connected.
const REGPINTYPES kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// GUID_NULL as the subtype is the mapper's wildcard, so the records announce video of any subtype
// rather than a list of pixel formats.
const REGPINTYPES kVideoTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}};
// REGFILTERPINS wants a mutable wide pointer, while the names here are char16_t literals. Both
// character types are 16 bits wide on Windows, so the pointer can be reinterpreted; the const is
// cast away for the field's type alone, and nothing may write through the result, since the
// literals are read-only.
LPWSTR PinName(const char16_t* name) { return const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(name)); }
// One pin record, used by the setup of every audio filter: renderers, embedded renderers and both
// kinds of capture source. A change here therefore alters the registration of all of them. The
// four flags are, in order, rendered, output, zero instances allowed and many instances allowed.
const REGFILTERPINS kAudioPins[] = {{PinName(u"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL,
                                     reinterpret_cast<LPCWSTR>(u"Output"), 1, kAudioTypes}};
// Two pins, and their order matters: a setup passes the array with a pin count, so a count of 1
// describes the video input alone and a count of 2 adds the video output. In kSetups the C1ChA
// video renderer passes 1 and the other five video renderers pass 2.
const REGFILTERPINS kVideoRendererPins[] = {{PinName(u"Video Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL,
                                             reinterpret_cast<LPCWSTR>(u"Output"), 1, kVideoTypes},
                                            {PinName(u"Video Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL,
                                             reinterpret_cast<LPCWSTR>(u"Output"), 1, kVideoTypes}};
// The capture video filters' single pin. It repeats the renderers' output record as an array of
// its own, because a setup's pin count always starts at the first element, and in
// kVideoRendererPins that is the input.
const REGFILTERPINS kVideoSourcePins[] = {{PinName(u"Video Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL,
                                           reinterpret_cast<LPCWSTR>(u"Output"), 1, kVideoTypes}};

}  // namespace

namespace {

// Creates row 1. This row constructs the family class itself, with card, channel and CLSID passed
// here, where the other filter rows go through a subclass that fixes those values in its
// constructor.
CUnknown* WINAPI CreateCTFAudioRenderer(LPUNKNOWN outer, HRESULT* phr) {
  // The lambda does the allocation and the helper decides when to run it. The constructor reports
  // into the HRESULT that the helper hands to the lambda, so this function never writes phr on its
  // own.
  return tfCreateKeepingResult<CTFAudioRenderer>(phr, [&](HRESULT* hr) {
    // The two numbers are card 1 and channel 1, which is channel A. The CLSID is read from
    // kTFClassTable by index, so the index must be that of the g_Templates row that names this
    // function, here 1; otherwise the filter would be given the CLSID of another row.
    return new (std::nothrow)
        CTFAudioRenderer(TEXT("Tarnfell Render Audio C1ChA"), outer, hr, 1, 1, kTFClassTable[1].clsid);
  });
}

// Page of row 2, directly after its filter in row 1. The table keeps this pairing throughout: row
// 0 is the about page, filters stand on odd rows and each filter's page on the even row that
// follows.
class CAudioRenderPropertiesRow : public CAudioRenderProperties {
 public:
  CAudioRenderPropertiesRow(LPUNKNOWN outer, HRESULT* phr)
      : CAudioRenderProperties(TEXT("Tarnfell Render Audio C1ChA Property Page"), outer, phr) {}
};

// Page of row 12, for the embedded-audio renderer in row 11. That renderer exists for channel B
// alone on each card, which is why there is no channel A counterpart among these pages.
class CEmbAudioRendererPropertiesInstC1ChB : public CEmbAudioRenderProperties {
 public:
  CEmbAudioRendererPropertiesInstC1ChB(LPUNKNOWN outer, HRESULT* phr)
      : CEmbAudioRenderProperties(TEXT("Tarnfell Render EmbAudio C1ChB Property Page"), outer, phr) {}
};

// Row 13. The constructor's tail reads card 1, channel 1, class row 13. Those three values and the
// name are all that sets this source apart from its siblings, so a copied class needs all four
// changed together.
class CTFAudioSourceInstC1ChA : public CTFAudioSource {
 public:
  CTFAudioSourceInstC1ChA(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioSource(TEXT("Tarnfell Capture Audio C1ChA"), outer, phr, 1, 1, kTFClassTable[13].clsid) {}
};
// Creation function of row 13. Allocation failure shows up as a null pointer from the lambda, and
// turning that into a result for the caller is left to tfCreateOrFail.
CUnknown* WINAPI CreateCTFAudioSourceInstC1ChA(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioSourceInstC1ChA>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioSourceInstC1ChA(outer, hr); });
}

// Page of row 14. The last constructor argument follows the channel: the capture audio pages of
// channel A pass 2 and those of channel B pass 3, whatever the card.
class CAudioSourcePropertiesInstC1ChA : public CAudioProperties {
 public:
  CAudioSourcePropertiesInstC1ChA(LPUNKNOWN outer, HRESULT* phr)
      : CAudioProperties(TEXT("Tarnfell Capture Audio C1ChA Property Page"), outer, phr, 2) {}
};

// Row 15, the channel B twin of row 13: same card, channel argument 2 instead of 1, and a CLSID
// two rows further on because the page of channel A lies between them.
class CTFAudioSourceInstC1ChB : public CTFAudioSource {
 public:
  CTFAudioSourceInstC1ChB(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioSource(TEXT("Tarnfell Capture Audio C1ChB"), outer, phr, 1, 2, kTFClassTable[15].clsid) {}
};
// Referenced by address from row 15 of g_Templates; that entry and the class's own index into
// kTFClassTable have to name the same row.
CUnknown* WINAPI CreateCTFAudioSourceInstC1ChB(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioSourceInstC1ChB>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioSourceInstC1ChB(outer, hr); });
}

// Page of row 16. It passes 3 where the channel A page passes 2, and otherwise differs in its
// title alone.
class CAudioSourcePropertiesInstC1ChB : public CAudioProperties {
 public:
  CAudioSourcePropertiesInstC1ChB(LPUNKNOWN outer, HRESULT* phr)
      : CAudioProperties(TEXT("Tarnfell Capture Audio C1ChB Property Page"), outer, phr, 3) {}
};

// Created by two rows of g_Templates, 18 and 20, the pages that follow the embedded-audio sources
// C1ChA and C1ChB. A change to this class therefore shows in the pages of both channels of card 1.
class CEmbAudioSourcePropertiesInstC1ChA : public CEmbAudioProperties {
 public:
  CEmbAudioSourcePropertiesInstC1ChA(LPUNKNOWN outer, HRESULT* phr)
      : CEmbAudioProperties(TEXT("Tarnfell Capture Audio C1ChA Property Page"), outer, phr, 2) {}
};

// Row 21, the first row of card 2. Each card takes twenty rows, ten filters with a page each: card
// 1 has rows 1 to 20, card 2 rows 21 to 40 and card 3 rows 41 to 60. Row 21 is thus the place of
// row 1, moved on by 20.
class CTFAudioRendererInstC2ChA : public CTFAudioRenderer {
 public:
  CTFAudioRendererInstC2ChA(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioRenderer(TEXT("Tarnfell Render Audio C2ChA"), outer, phr, 2, 1, kTFClassTable[21].clsid) {}
};
// Creation goes through tfCreateOrFail here and for card 3, whereas the audio renderer of card 1
// goes through tfCreateKeepingResult. A change to either helper thus reaches only part of the
// audio renderer family.
CUnknown* WINAPI CreateCTFAudioRendererInstC2ChA(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioRendererInstC2ChA>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioRendererInstC2ChA(outer, hr); });
}

// Page of row 22. Unlike the capture pages, the render pages pass no number to their base; the
// title is the one thing given here.
class CAudioRendererPropertiesInstC2ChA : public CAudioRenderProperties {
 public:
  CAudioRendererPropertiesInstC2ChA(LPUNKNOWN outer, HRESULT* phr)
      : CAudioRenderProperties(TEXT("Tarnfell Render Audio C2ChA Property Page"), outer, phr) {}
};

// Page of row 32, paired with the card 2 embedded-audio renderer in row 31.
class CEmbAudioRendererPropertiesInstC2ChB : public CEmbAudioRenderProperties {
 public:
  CEmbAudioRendererPropertiesInstC2ChB(LPUNKNOWN outer, HRESULT* phr)
      : CEmbAudioRenderProperties(TEXT("Tarnfell Render EmbAudio C2ChB Property Page"), outer, phr) {}
};

// Row 33, which is row 13 moved on by the twenty rows of a card. The card argument is 2 and the
// channel argument 1.
class CTFAudioSourceInstC2ChA : public CTFAudioSource {
 public:
  CTFAudioSourceInstC2ChA(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioSource(TEXT("Tarnfell Capture Audio C2ChA"), outer, phr, 2, 1, kTFClassTable[33].clsid) {}
};
// Creation function of row 33; its setup record is kSetups[16], in line with the rule that filter
// row n uses record (n - 1) / 2.
CUnknown* WINAPI CreateCTFAudioSourceInstC2ChA(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioSourceInstC2ChA>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioSourceInstC2ChA(outer, hr); });
}

// Page of row 34. The trailing 2 again goes with channel A and not with card 2; the channel B page
// of this same card passes 3.
class CAudioSourcePropertiesInstC2ChA : public CAudioProperties {
 public:
  CAudioSourcePropertiesInstC2ChA(LPUNKNOWN outer, HRESULT* phr)
      : CAudioProperties(TEXT("Tarnfell Capture Audio C2ChA Property Page"), outer, phr, 2) {}
};

// Row 35. Both numbers are 2 here, card first and channel second, so swapping them by mistake
// would go unnoticed in this class but not in its siblings.
class CTFAudioSourceInstC2ChB : public CTFAudioSource {
 public:
  CTFAudioSourceInstC2ChB(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioSource(TEXT("Tarnfell Capture Audio C2ChB"), outer, phr, 2, 2, kTFClassTable[35].clsid) {}
};
// Creation function of row 35, paired in the table with kSetups[17].
CUnknown* WINAPI CreateCTFAudioSourceInstC2ChB(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioSourceInstC2ChB>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioSourceInstC2ChB(outer, hr); });
}

// Page of row 36, with the channel B value 3.
class CAudioSourcePropertiesInstC2ChB : public CAudioProperties {
 public:
  CAudioSourcePropertiesInstC2ChB(LPUNKNOWN outer, HRESULT* phr)
      : CAudioProperties(TEXT("Tarnfell Capture Audio C2ChB Property Page"), outer, phr, 3) {}
};

// Serves rows 38 and 40, the pages behind both embedded-audio sources of card 2, in the same way
// as its card 1 counterpart serves rows 18 and 20.
class CEmbAudioSourcePropertiesInstC2ChA : public CEmbAudioProperties {
 public:
  CEmbAudioSourcePropertiesInstC2ChA(LPUNKNOWN outer, HRESULT* phr)
      : CEmbAudioProperties(TEXT("Tarnfell Capture Audio C2ChA Property Page"), outer, phr, 2) {}
};

// Row 41, where the rows of card 3 begin. These rows stand last in the table, so a smaller
// template count drops them first.
class CTFAudioRendererInstC3ChA : public CTFAudioRenderer {
 public:
  CTFAudioRendererInstC3ChA(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioRenderer(TEXT("Tarnfell Render Audio C3ChA"), outer, phr, 3, 1, kTFClassTable[41].clsid) {}
};
// Creation function of row 41, paired in the table with kSetups[20].
CUnknown* WINAPI CreateCTFAudioRendererInstC3ChA(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioRendererInstC3ChA>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioRendererInstC3ChA(outer, hr); });
}

// Page of row 42, for the audio renderer in row 41.
class CAudioRendererPropertiesInstC3ChA : public CAudioRenderProperties {
 public:
  CAudioRendererPropertiesInstC3ChA(LPUNKNOWN outer, HRESULT* phr)
      : CAudioRenderProperties(TEXT("Tarnfell Render Audio C3ChA Property Page"), outer, phr) {}
};

// Row 51, not 53. Card 3 breaks the step of 20 between cards: capture audio A of cards 1 and 2 is
// in rows 13 and 33, but here it changes places with the embedded-audio renderer, which has row
// 53. Row numbers for card 3 must be looked up and not computed from another card.
class CTFAudioSourceInstC3ChA : public CTFAudioSource {
 public:
  CTFAudioSourceInstC3ChA(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioSource(TEXT("Tarnfell Capture Audio C3ChA"), outer, phr, 3, 1, kTFClassTable[51].clsid) {}
};
// Creation function of row 51; the changed order carries over to the setup records, so this row
// uses kSetups[25] and the embedded-audio renderer kSetups[26].
CUnknown* WINAPI CreateCTFAudioSourceInstC3ChA(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioSourceInstC3ChA>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioSourceInstC3ChA(outer, hr); });
}

// Page of row 52, which moved together with its filter so that the page still follows it directly.
class CAudioSourcePropertiesInstC3ChA : public CAudioProperties {
 public:
  CAudioSourcePropertiesInstC3ChA(LPUNKNOWN outer, HRESULT* phr)
      : CAudioProperties(TEXT("Tarnfell Capture Audio C3ChA Property Page"), outer, phr, 2) {}
};

// Page of row 54, behind the embedded-audio renderer in row 53. On cards 1 and 2 the matching
// pages are rows 12 and 32.
class CEmbAudioRendererPropertiesInstC3ChB : public CEmbAudioRenderProperties {
 public:
  CEmbAudioRendererPropertiesInstC3ChB(LPUNKNOWN outer, HRESULT* phr)
      : CEmbAudioRenderProperties(TEXT("Tarnfell Render EmbAudio C3ChB Property Page"), outer, phr) {}
};

// Row 55. From here on the rows of card 3 agree with the step of 20 again: 15, 35 and 55 are
// capture audio B of the three cards.
class CTFAudioSourceInstC3ChB : public CTFAudioSource {
 public:
  CTFAudioSourceInstC3ChB(LPUNKNOWN outer, HRESULT* phr)
      : CTFAudioSource(TEXT("Tarnfell Capture Audio C3ChB"), outer, phr, 3, 2, kTFClassTable[55].clsid) {}
};
// Creation function of row 55, paired in the table with kSetups[27].
CUnknown* WINAPI CreateCTFAudioSourceInstC3ChB(LPUNKNOWN outer, HRESULT* phr) {
  return tfCreateOrFail<CTFAudioSourceInstC3ChB>(
      phr, [&](HRESULT* hr) { return new (std::nothrow) CTFAudioSourceInstC3ChB(outer, hr); });
}

// Page of row 56, with the channel B value 3 as on the other cards.
class CAudioSourcePropertiesInstC3ChB : public CAudioProperties {
 public:
  CAudioSourcePropertiesInstC3ChB(LPUNKNOWN outer, HRESULT* phr)
      : CAudioProperties(TEXT("Tarnfell Capture Audio C3ChB Property Page"), outer, phr, 3) {}
};

// Serves rows 58 and 60, the last page rows of the table, one for each embedded-audio source of
// card 3.
class CEmbAudioSourcePropertiesInstC3ChA : public CEmbAudioProperties {
 public:
  CEmbAudioSourcePropertiesInstC3ChA(LPUNKNOWN outer, HRESULT* phr)
      : CEmbAudioProperties(TEXT("Tarnfell Capture Audio C3ChA Property Page"), outer, phr, 2) {}
};


// The embedded-audio sources of each card and channel.
#define TF_EMB_AUDIO_SOURCE(Class, Card, Channel, Row, Name)                                                \
  class Class : public CTFEmbAudioSource {                                                                  \
   public:                                                                                                  \
    Class(LPUNKNOWN outer, HRESULT* phr)                                                                    \
        : CTFEmbAudioSource(TEXT(Name), outer, phr, Card, Channel, kTFClassTable[Row].clsid) {}             \
  };                                                                                                        \
  CUnknown* WINAPI Create##Class(LPUNKNOWN outer, HRESULT* phr) {                                           \
    return tfCreateOrFail<Class>(phr, [&](HRESULT* hr) { return new (std::nothrow) Class(outer, hr); });   \
  }
// Each use defines a class and its creation function, whose name is Create plus the class name and
// which g_Templates refers to. The arguments are card, channel (1 for A, 2 for B) and class row.
// For C2ChB they are 2, 2 and 39, so the filter takes the CLSID of row 39, and the table pairs
// that row with kSetups[19]. The name given here goes to the constructor; the name used for
// registration stands separately in kSetups and g_Templates.
TF_EMB_AUDIO_SOURCE(CTFEmbAudioSourceInstC1ChA, 1, 1, 17, "Tarnfell Capture Audio C1ChA")
TF_EMB_AUDIO_SOURCE(CTFEmbAudioSourceInstC1ChB, 1, 2, 19, "Tarnfell Capture Audio C1ChB")
TF_EMB_AUDIO_SOURCE(CTFEmbAudioSourceInstC2ChA, 2, 1, 37, "Tarnfell Capture Audio C2ChA")
TF_EMB_AUDIO_SOURCE(CTFEmbAudioSourceInstC2ChB, 2, 2, 39, "Tarnfell Capture Audio C2ChB")
TF_EMB_AUDIO_SOURCE(CTFEmbAudioSourceInstC3ChA, 3, 1, 57, "Tarnfell Capture Audio C3ChA")
TF_EMB_AUDIO_SOURCE(CTFEmbAudioSourceInstC3ChB, 3, 2, 59, "Tarnfell Capture Audio C3ChB")
#undef TF_EMB_AUDIO_SOURCE

// The video pages of each card and channel: each passes its registered name
// to its design.
#define TF_VIDEO_PAGE(Class, Design, Name)                                 \
  class Class : public Design {                                            \
   public:                                                                 \
    Class(LPUNKNOWN outer, HRESULT* phr) : Design(TEXT(Name), outer, phr) {} \
  };
TF_VIDEO_PAGE(CVideoRenderPropertiesRow, CVideoRenderProperties, "Tarnfell Render Video Property Page C1ChA")
TF_VIDEO_PAGE(CVideoRenderPropertiesInstC1ChB, CVideoRenderProperties, "Tarnfell Render Video Property Page C1ChB")
TF_VIDEO_PAGE(CVideoSourcePropertiesInstC1ChA, CVideoSourceProperties, "Tarnfell Capture Video Property Page C1ChA")
TF_VIDEO_PAGE(CVideoSourcePropertiesInstC1ChB, CVideoSourceProperties, "Tarnfell Capture Video Property Page C1ChB")
TF_VIDEO_PAGE(CVideoRenderPropertiesInstC2ChA, CVideoRenderProperties, "Tarnfell Render Video Property Page C2ChA")
TF_VIDEO_PAGE(CVideoRenderPropertiesInstC2ChB, CVideoRenderProperties, "Tarnfell Render Video Property Page C2ChB")
TF_VIDEO_PAGE(CVideoSourcePropertiesInstC2ChA, CVideoSourceProperties, "Tarnfell Capture Video Property Page C2ChA")
TF_VIDEO_PAGE(CVideoSourcePropertiesInstC2ChB, CVideoSourceProperties, "Tarnfell Capture Video Property Page C2ChB")
TF_VIDEO_PAGE(CVideoRenderPropertiesInstC3ChA, CVideoRenderProperties, "Tarnfell Render Video Property Page C3ChA")
TF_VIDEO_PAGE(CVideoRenderPropertiesInstC3ChB, CVideoRenderProperties, "Tarnfell Render Video Property Page C3ChB")
TF_VIDEO_PAGE(CVideoSourcePropertiesInstC3ChA, CVideoSourceProperties, "Tarnfell Capture Video Property Page C3ChA")
TF_VIDEO_PAGE(CVideoSourcePropertiesInstC3ChB, CVideoSourceProperties, "Tarnfell Capture Video Property Page C3ChB")
#undef TF_VIDEO_PAGE

// The video renderers of each card and channel.
#define TF_VIDEO_RENDERER(Class, Card, Channel, Row, Name)                                                 \
  class Class : public CTFVideoRenderer {                                                                   \
   public:                                                                                                  \
    Class(LPUNKNOWN outer, HRESULT* phr)                                                                    \
        : CTFVideoRenderer(TEXT(Name), outer, phr, Card, Channel, kTFClassTable[Row].clsid) {}              \
  };                                                                                                        \
  CUnknown* WINAPI Create##Class(LPUNKNOWN outer, HRESULT* phr) {                                           \
    return tfCreateKeepingResult<Class>(phr, [&](HRESULT* hr) { return new (std::nothrow) Class(outer, hr); }); \
  }
TF_VIDEO_RENDERER(CTFVideoRendererInstC1ChA, 1, 1, 3, "Tarnfell Render Video C1ChA")
TF_VIDEO_RENDERER(CTFVideoRendererInstC1ChB, 1, 2, 5, "Tarnfell Render Video C1ChB")
TF_VIDEO_RENDERER(CTFVideoRendererInstC2ChA, 2, 1, 23, "Tarnfell Render Video C2ChA")
TF_VIDEO_RENDERER(CTFVideoRendererInstC2ChB, 2, 2, 25, "Tarnfell Render Video C2ChB")
TF_VIDEO_RENDERER(CTFVideoRendererInstC3ChA, 3, 1, 43, "Tarnfell Render Video C3ChA")
TF_VIDEO_RENDERER(CTFVideoRendererInstC3ChB, 3, 2, 45, "Tarnfell Render Video C3ChB")
#undef TF_VIDEO_RENDERER

// The video sources of each card and channel; creation honours the DV
// record module's claim on the card.
#define TF_VIDEO_SOURCE(Class, Card, Channel, Row, Name)                                                  \
  class Class : public CTFVideoSource {                                                                   \
   public:                                                                                                \
    Class(LPUNKNOWN outer, HRESULT* phr)                                                                  \
        : CTFVideoSource(TEXT(Name), outer, phr, Card, Channel, kTFClassTable[Row].clsid) {}              \
  };                                                                                                      \
  CUnknown* WINAPI Create##Class(LPUNKNOWN outer, HRESULT* phr) {                                         \
    if (!tfVideoSourceClaimAllowed()) {                                                                   \
      *phr = E_FAIL;                                                                                      \
      return nullptr;                                                                                     \
    }                                                                                                     \
    return tfCreateOrFail<Class>(phr, [&](HRESULT* hr) { return new (std::nothrow) Class(outer, hr); }); \
  }
TF_VIDEO_SOURCE(CTFVideoSourceInstC1ChA, 1, 1, 7, "Tarnfell Capture Video C1ChA")
TF_VIDEO_SOURCE(CTFVideoSourceInstC1ChB, 1, 2, 9, "Tarnfell Capture Video C1ChB")
TF_VIDEO_SOURCE(CTFVideoSourceInstC2ChA, 2, 1, 27, "Tarnfell Capture Video C2ChA")
TF_VIDEO_SOURCE(CTFVideoSourceInstC2ChB, 2, 2, 29, "Tarnfell Capture Video C2ChB")
TF_VIDEO_SOURCE(CTFVideoSourceInstC3ChA, 3, 1, 47, "Tarnfell Capture Video C3ChA")
TF_VIDEO_SOURCE(CTFVideoSourceInstC3ChB, 3, 2, 49, "Tarnfell Capture Video C3ChB")
#undef TF_VIDEO_SOURCE

// The embedded-audio renderers, one per card (channel B).
#define TF_EMB_AUDIO_RENDERER(Class, Card, Row, Name)                                                        \
  class Class : public CTFEmbAudioRenderer {                                                                  \
   public:                                                                                                    \
    Class(LPUNKNOWN outer, HRESULT* phr)                                                                      \
        : CTFEmbAudioRenderer(TEXT(Name), outer, phr, Card, 2, kTFClassTable[Row].clsid) {}                   \
  };                                                                                                          \
  CUnknown* WINAPI Create##Class(LPUNKNOWN outer, HRESULT* phr) {                                             \
    return tfCreateKeepingResult<Class>(phr, [&](HRESULT* hr) { return new (std::nothrow) Class(outer, hr); }); \
  }
TF_EMB_AUDIO_RENDERER(CTFEmbAudioRendererInstC1ChB, 1, 11, "Tarnfell Render EmbAudio C1ChB")
TF_EMB_AUDIO_RENDERER(CTFEmbAudioRendererInstC2ChB, 2, 31, "Tarnfell Render EmbAudio C2ChB")
TF_EMB_AUDIO_RENDERER(CTFEmbAudioRendererInstC3ChB, 3, 53, "Tarnfell Render EmbAudio C3ChB")
#undef TF_EMB_AUDIO_RENDERER

const AMOVIESETUP_FILTER kSetups[] = {
    {&kTFClassTable[1].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C1ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[3].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C1ChA"),
     MERIT_DO_NOT_USE, 1, kVideoRendererPins},
    {&kTFClassTable[5].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C1ChB"),
     MERIT_DO_NOT_USE, 2, kVideoRendererPins},
    {&kTFClassTable[7].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C1ChA"),
     MERIT_DO_NOT_USE, 1, kVideoSourcePins},
    {&kTFClassTable[9].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C1ChB"),
     MERIT_DO_NOT_USE, 1, kVideoSourcePins},
    {&kTFClassTable[11].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C1ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[13].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C1ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[15].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C1ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[17].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C1ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[19].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C1ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[21].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C2ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[23].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C2ChA"),
     MERIT_DO_NOT_USE, 2, kVideoRendererPins},
    {&kTFClassTable[25].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C2ChB"),
     MERIT_DO_NOT_USE, 2, kVideoRendererPins},
    {&kTFClassTable[27].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C2ChA"),
     MERIT_DO_NOT_USE, 1, kVideoSourcePins},
    {&kTFClassTable[29].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C2ChB"),
     MERIT_DO_NOT_USE, 1, kVideoSourcePins},
    {&kTFClassTable[31].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C2ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[33].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C2ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[35].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C2ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[37].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C2ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[39].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C2ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[41].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C3ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[43].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C3ChA"),
     MERIT_DO_NOT_USE, 2, kVideoRendererPins},
    {&kTFClassTable[45].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C3ChB"),
     MERIT_DO_NOT_USE, 2, kVideoRendererPins},
    {&kTFClassTable[47].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C3ChA"),
     MERIT_DO_NOT_USE, 1, kVideoSourcePins},
    {&kTFClassTable[49].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C3ChB"),
     MERIT_DO_NOT_USE, 1, kVideoSourcePins},
    {&kTFClassTable[51].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C3ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[53].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C3ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[55].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C3ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[57].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C3ChA"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
    {&kTFClassTable[59].clsid, reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C3ChB"),
     MERIT_DO_NOT_USE, 1, kAudioPins},
};

}  // namespace

// The base-class factory finds a class here by CLSID, and registration walks the same array, both
// up to g_cTemplates. Because that count always takes rows from the start, the order of the rows
// decides what a smaller count leaves out. An entry holds name, CLSID, creation function, an
// optional load-time routine (null throughout) and the setup record. Rows without a setup record,
// the about page and the property pages, are registered as COM classes but not as filters. Entry i
// must use kTFClassTable[i].
CFactoryTemplate g_Templates[kTFClassRows] = {
    {reinterpret_cast<const WCHAR*>(u"Tarnfell About"), &kTFClassTable[0].clsid,
     CAboutProperties::CreateInstance, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C1ChA"), &kTFClassTable[1].clsid,
     CreateCTFAudioRenderer, nullptr, &kSetups[0]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C1ChA Property Page"), &kTFClassTable[2].clsid,
     CreatePage<CAudioRenderPropertiesRow>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C1ChA"), &kTFClassTable[3].clsid, CreateCTFVideoRendererInstC1ChA,
     nullptr, &kSetups[1]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video Property Page C1ChA"), &kTFClassTable[4].clsid,
     CreatePage<CVideoRenderPropertiesRow>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C1ChB"), &kTFClassTable[5].clsid, CreateCTFVideoRendererInstC1ChB,
     nullptr, &kSetups[2]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video Property Page C1ChB"), &kTFClassTable[6].clsid,
     CreatePage<CVideoRenderPropertiesInstC1ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C1ChA"), &kTFClassTable[7].clsid, CreateCTFVideoSourceInstC1ChA,
     nullptr, &kSetups[3]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video Property Page C1ChA"), &kTFClassTable[8].clsid,
     CreatePage<CVideoSourcePropertiesInstC1ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C1ChB"), &kTFClassTable[9].clsid, CreateCTFVideoSourceInstC1ChB,
     nullptr, &kSetups[4]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video Property Page C1ChB"), &kTFClassTable[10].clsid,
     CreatePage<CVideoSourcePropertiesInstC1ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C1ChB"), &kTFClassTable[11].clsid, CreateCTFEmbAudioRendererInstC1ChB,
     nullptr, &kSetups[5]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C1ChB Property Page"),
     &kTFClassTable[12].clsid, CreatePage<CEmbAudioRendererPropertiesInstC1ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C1ChA"), &kTFClassTable[13].clsid,
     CreateCTFAudioSourceInstC1ChA, nullptr, &kSetups[6]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C1ChA Property Page"), &kTFClassTable[14].clsid,
     CreatePage<CAudioSourcePropertiesInstC1ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C1ChB"), &kTFClassTable[15].clsid,
     CreateCTFAudioSourceInstC1ChB, nullptr, &kSetups[7]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C1ChB Property Page"), &kTFClassTable[16].clsid,
     CreatePage<CAudioSourcePropertiesInstC1ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C1ChA"), &kTFClassTable[17].clsid,
     CreateCTFEmbAudioSourceInstC1ChA,
     nullptr, &kSetups[8]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C1ChA Property Page"),
     &kTFClassTable[18].clsid, CreatePage<CEmbAudioSourcePropertiesInstC1ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C1ChB"), &kTFClassTable[19].clsid,
     CreateCTFEmbAudioSourceInstC1ChB,
     nullptr, &kSetups[9]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C1ChB Property Page"),
     &kTFClassTable[20].clsid, CreatePage<CEmbAudioSourcePropertiesInstC1ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C2ChA"), &kTFClassTable[21].clsid,
     CreateCTFAudioRendererInstC2ChA, nullptr, &kSetups[10]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C2ChA Property Page"), &kTFClassTable[22].clsid,
     CreatePage<CAudioRendererPropertiesInstC2ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C2ChA"), &kTFClassTable[23].clsid, CreateCTFVideoRendererInstC2ChA,
     nullptr, &kSetups[11]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video Property Page C2ChA"), &kTFClassTable[24].clsid,
     CreatePage<CVideoRenderPropertiesInstC2ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C2ChB"), &kTFClassTable[25].clsid, CreateCTFVideoRendererInstC2ChB,
     nullptr, &kSetups[12]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video Property Page C2ChB"), &kTFClassTable[26].clsid,
     CreatePage<CVideoRenderPropertiesInstC2ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C2ChA"), &kTFClassTable[27].clsid, CreateCTFVideoSourceInstC2ChA,
     nullptr, &kSetups[13]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video Property Page C2ChA"), &kTFClassTable[28].clsid,
     CreatePage<CVideoSourcePropertiesInstC2ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C2ChB"), &kTFClassTable[29].clsid, CreateCTFVideoSourceInstC2ChB,
     nullptr, &kSetups[14]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video Property Page C2ChB"), &kTFClassTable[30].clsid,
     CreatePage<CVideoSourcePropertiesInstC2ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C2ChB"), &kTFClassTable[31].clsid, CreateCTFEmbAudioRendererInstC2ChB,
     nullptr, &kSetups[15]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C2ChB Property Page"),
     &kTFClassTable[32].clsid, CreatePage<CEmbAudioRendererPropertiesInstC2ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C2ChA"), &kTFClassTable[33].clsid,
     CreateCTFAudioSourceInstC2ChA, nullptr, &kSetups[16]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C2ChA Property Page"), &kTFClassTable[34].clsid,
     CreatePage<CAudioSourcePropertiesInstC2ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C2ChB"), &kTFClassTable[35].clsid,
     CreateCTFAudioSourceInstC2ChB, nullptr, &kSetups[17]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C2ChB Property Page"), &kTFClassTable[36].clsid,
     CreatePage<CAudioSourcePropertiesInstC2ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C2ChA"), &kTFClassTable[37].clsid,
     CreateCTFEmbAudioSourceInstC2ChA,
     nullptr, &kSetups[18]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C2ChA Property Page"),
     &kTFClassTable[38].clsid, CreatePage<CEmbAudioSourcePropertiesInstC2ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C2ChB"), &kTFClassTable[39].clsid,
     CreateCTFEmbAudioSourceInstC2ChB,
     nullptr, &kSetups[19]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C2ChB Property Page"),
     &kTFClassTable[40].clsid, CreatePage<CEmbAudioSourcePropertiesInstC2ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C3ChA"), &kTFClassTable[41].clsid,
     CreateCTFAudioRendererInstC3ChA, nullptr, &kSetups[20]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Audio C3ChA Property Page"), &kTFClassTable[42].clsid,
     CreatePage<CAudioRendererPropertiesInstC3ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C3ChA"), &kTFClassTable[43].clsid, CreateCTFVideoRendererInstC3ChA,
     nullptr, &kSetups[21]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video Property Page C3ChA"), &kTFClassTable[44].clsid,
     CreatePage<CVideoRenderPropertiesInstC3ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video C3ChB"), &kTFClassTable[45].clsid, CreateCTFVideoRendererInstC3ChB,
     nullptr, &kSetups[22]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render Video Property Page C3ChB"), &kTFClassTable[46].clsid,
     CreatePage<CVideoRenderPropertiesInstC3ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C3ChA"), &kTFClassTable[47].clsid, CreateCTFVideoSourceInstC3ChA,
     nullptr, &kSetups[23]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video Property Page C3ChA"), &kTFClassTable[48].clsid,
     CreatePage<CVideoSourcePropertiesInstC3ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video C3ChB"), &kTFClassTable[49].clsid, CreateCTFVideoSourceInstC3ChB,
     nullptr, &kSetups[24]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Video Property Page C3ChB"), &kTFClassTable[50].clsid,
     CreatePage<CVideoSourcePropertiesInstC3ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C3ChA"), &kTFClassTable[51].clsid,
     CreateCTFAudioSourceInstC3ChA, nullptr, &kSetups[25]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C3ChA Property Page"), &kTFClassTable[52].clsid,
     CreatePage<CAudioSourcePropertiesInstC3ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C3ChB"), &kTFClassTable[53].clsid, CreateCTFEmbAudioRendererInstC3ChB,
     nullptr, &kSetups[26]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Render EmbAudio C3ChB Property Page"),
     &kTFClassTable[54].clsid, CreatePage<CEmbAudioRendererPropertiesInstC3ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C3ChB"), &kTFClassTable[55].clsid,
     CreateCTFAudioSourceInstC3ChB, nullptr, &kSetups[27]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture Audio C3ChB Property Page"), &kTFClassTable[56].clsid,
     CreatePage<CAudioSourcePropertiesInstC3ChB>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C3ChA"), &kTFClassTable[57].clsid,
     CreateCTFEmbAudioSourceInstC3ChA,
     nullptr, &kSetups[28]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C3ChA Property Page"),
     &kTFClassTable[58].clsid, CreatePage<CEmbAudioSourcePropertiesInstC3ChA>, nullptr, nullptr},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C3ChB"), &kTFClassTable[59].clsid,
     CreateCTFEmbAudioSourceInstC3ChB,
     nullptr, &kSetups[29]},
    {reinterpret_cast<const WCHAR*>(u"Tarnfell Capture EmbAudio C3ChB Property Page"),
     &kTFClassTable[60].clsid, CreatePage<CEmbAudioSourcePropertiesInstC3ChA>, nullptr, nullptr},
};
// The base classes read this variable by name, so neither its name nor its type can change. It is
// not const because DllRegisterServer lowers it for a while; outside that function it holds the
// full number of rows.
int g_cTemplates = kTFClassRows;

namespace {

// The installed cards, through the bound device library; 0 without it.
int InstalledCards() {
  // Starts at 0 because the result of device_enumerate is not looked at: if the call leaves the
  // variable alone, the answer is no cards.
  int count = 0;
  // The factory pointer is null when the device library could not be bound. Registration still
  // goes on in that case, with a card count of 0.
  if (!g_tfLibrary.factory) return 0;
  // The device object is needed for the count alone. It belongs to this function, and every path
  // that gets a non-null object has to reach LoomsetDestroy.
  CLoomset4* device = g_tfLibrary.factory();
  if (!device) return 0;
  device->device_enumerate(&count);
  // Hands the object back through the library's own function and not through delete, as the object
  // came from the library's factory.
  LoomsetDestroy(device);
  return count;
}

}  // namespace

// Registers in three steps: the first g_cTemplates rows, then the input categories through the
// filter mapper, then the same rows once more. The row count is lowered for the duration, so each
// way out has to put kTFClassRows back; otherwise the class factory in this process would refuse
// the rows beyond the lowered count.
STDAPI DllRegisterServer() {
  // Asked once and kept, so that the row count and the category level below rest on the same
  // number of cards.
  const int cards = InstalledCards();
  // Has to come before the first AMovieDllRegisterServer2, which loops up to this variable. As an
  // example of the cut, a count of 41 would cover rows 0 to 40: the about page and everything for
  // cards 1 and 2.
  g_cTemplates = tfTemplateCount(cards);
  // Clamps the card count to the range 1 to 3, as the table has rows for three cards. No card at
  // all still gives level 1, two cards give 2, and five cards give 3.
  const int level = cards >= 3 ? 3 : cards == 2 ? 2 : 1;
  // TRUE means register. The base classes write the COM entries of the counted rows and pass the
  // rows with a setup record on to the filter mapper.
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) {
    // Nothing has been done with the categories yet, so restoring the count is all the cleanup
    // this exit needs.
    g_cTemplates = kTFClassRows;
    return hr;
  }
  // The result is kept because it decides about the matching CoUninitialize. S_FALSE, for a thread
  // already initialized in this mode, counts as success and must be balanced too. A thread that
  // already lives in a single-threaded apartment gives RPC_E_CHANGED_MODE; COM is usable there all
  // the same, so the code carries on but must not uninitialize.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IFilterMapper2* mapper = nullptr;
  // Reuses hr, so from here on a failure reports the mapper's error. The init result is
  // deliberately not mixed into it.
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) {
    // Balances only an initialization made here; undoing the caller's own would close COM on a
    // thread that still uses it. The entries written by the first registration pass stay in place
    // on this exit.
    if (SUCCEEDED(init)) CoUninitialize();
    g_cTemplates = kTFClassRows;
    return hr;
  }
  // Takes the clamped level and not the raw card count. Nothing is taken back from this call, so
  // its outcome does not show in the result of the registration.
  tfRegisterInputCategories(mapper, level);
  // The mapper has to be released before CoUninitialize, which may unload the server that the
  // pointer leads into.
  mapper->Release();
  if (SUCCEEDED(init)) CoUninitialize();
  // Second pass over the same rows, still with the lowered count, which is why the count is
  // restored only after this call. Its result replaces the earlier ones and is what the caller
  // sees.
  hr = AMovieDllRegisterServer2(TRUE);
  // The count limits what is registered; the class factory serves every
  // class in this process as in any other.
  g_cTemplates = kTFClassRows;
  // Success here means that both registration passes and the creation of the mapper succeeded,
  // since a failure of either earlier step has already returned.
  return hr;
}

// Mirrors the registration: rows, then categories, then rows again. It does not ask for the
// installed cards, so it works the same when the cards or the device library are gone.
STDAPI DllUnregisterServer() {
  // Always the full table. Cards may have been removed since registration, and a count taken from
  // the present number would leave the entries of the missing ones behind.
  g_cTemplates = kTFClassRows;
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  // Stops before the categories are touched, so after such a failure the input categories are
  // still registered.
  if (FAILED(hr)) return hr;
  // Same handling as in registration: the result is kept to decide whether this function owes a
  // CoUninitialize.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IFilterMapper2* mapper = nullptr;
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) {
    // The rows were already unregistered by the first pass when this exit is taken; the categories
    // stay, and the caller gets the mapper's error.
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
  }
  // Needs no level, in contrast to the registering call: what to remove does not depend on how
  // many cards are present now.
  tfUnregisterInputCategories(mapper);
  // Released ahead of CoUninitialize for the same reason as in registration, as the pointer is not
  // valid once COM has been closed on the thread.
  mapper->Release();
  if (SUCCEEDED(init)) CoUninitialize();
  // The second pass gives the function its result, so an error in it is reported even though the
  // first pass succeeded.
  return AMovieDllRegisterServer2(FALSE);
}

// Runs under the loader lock, so whatever is called from here must not wait for other threads that
// need that lock. The reserved argument is left unnamed, which means that unloading the module and
// ending the process take the same detach path.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  // Has to run before anything uses g_tfLibrary, as InstalledCards does. The module handle is
  // passed on because this is the point where the loader supplies it.
  if (reason == DLL_PROCESS_ATTACH) tfProcessAttach(module);
  // Thread attach and detach match neither test and pass through without any work.
  if (reason == DLL_PROCESS_DETACH) tfProcessDetach();
  // The load is accepted whatever the attach step achieved. A module without its device library
  // can therefore still be registered, with InstalledCards answering 0.
  return TRUE;
}
