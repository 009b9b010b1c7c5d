#!/usr/bin/env bash
# Key effects: no key value is accepted and then ignored. Every value of a key
# that selects a tool, mode or method is run on a small scene with detail and
# motion, against the same run without it, and must do what its row says.
#
# Row format (the table ROWS below, one row per line, '#' starts a comment):
#
#   OUTCOME  SOURCE  KEY=VALUE  [CONTEXT ...]
#
# OUTCOME  changes  the stream differs from the run without KEY=VALUE; quillplay
#                   decodes it to the encoder's reconstruction (every layer and
#                   view, byte for byte), and ffmpeg decodes it (the base view of
#                   a several-view stream) to the base view's reconstruction.
#          reports  the stream is byte for byte the same; the console report or
#                   a side file (log.dat, stats.dat, data.txt, a trace) differs.
#          refused  the encoder stops with code 500 (the shell sees 244) and a
#                   message on stderr that names KEY.
#          invalid  the configuration reader stops the encoder with code 300 (the
#                   shell sees 44) and a message on stderr that names KEY: an
#                   unknown key name, a key without "=", a number with characters
#                   after it. The setting is given as written (it need not hold "=").
#          warns    the stream is byte for byte the same, and a line on stderr
#                   that begins "Warning:" names KEY and says why its value has
#                   no effect here.
# SOURCE   one  one texture view          mvc  two texture views
#          td   two views of texture plus depth
#          fade one texture view fading to a colour (ffmpeg's fade filter over the
#               scene), for the weighted-prediction estimators
# KEY=VALUE is the key value under test; CONTEXT settings go into both runs
# (for example B pictures for a B-picture tool). A setting "Key=Value" goes to
# every layer of the source, "t.Key=Value" to the texture layer only and
# "d.Key=Value" to the depth layer only. Values hold no spaces, and the table no
# single quote.
#
# A helper who builds a refused key value turns its row to "changes" (or
# "reports") by editing the first word, and deletes the value's row from the
# encoder's refusal table.
#
# Environment: KEY_EFFECTS_JOBS parallel runs (default: half the cores),
# KEY_EFFECTS_ONLY an extended regular expression: only matching rows run,
# KEY_EFFECTS_ROWS a file of rows that replaces the table.
set -u
: "${QUILLPACK:?}" "${QUILLPLAY:?}" "${QUILLSCENE:?}" "${QUILL_SOURCE_DIR:?}" "${QUILL_WORK:?}"

# Frames coded unless a row's context asks for more; the scenes hold SCENE_FRAMES.
FRAMES=3
SCENE_FRAMES=10
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

ROWS='
# --- Key names and values the reader refuses (the nearest key is suggested)
invalid  one  HierarchyCoding=2          FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4
invalid  one  QPISlise=30
invalid  one  QPISlice
invalid  one  QPISlice=30abc
invalid  one  FrameRate=25fps
invalid  td   d.ThresholdForDMVP=10
invalid  td   t.ViewSynRDO=1
# --- Values that the configuration leaves without effect
warns    one  FirstFrameCorrect=1        RDOptimization=3 DistortionEstimation=0 LossRateA=10 NumberOfDecoders=3
warns    one  ErrorConcealment=1         RDOptimization=3 DistortionEstimation=0 LossRateA=10 NumberOfDecoders=3
warns    one  ErrorConcealment=2         RDOptimization=3 DistortionEstimation=0 LossRateA=10 NumberOfDecoders=3
warns    td   t.ThresholdForDMVP=0       ProfileIDC=139 t.DepthBasedMVP=1 t.CompatibilityCategory=1 t.3DVCodingOrder=T0D0D1T1
warns    td   t.ThresholdForDMVP=100     ProfileIDC=139 t.DepthBasedMVP=1 t.CompatibilityCategory=1 t.3DVCodingOrder=T0D0D1T1
warns    td   d.AlcSearchRangeX=8        ProfileIDC=139 t.AdaptiveLuminanceCompensation=1 t.CompatibilityCategory=1
warns    td   d.AlcSearchRangeY=8        ProfileIDC=139 t.AdaptiveLuminanceCompensation=1 t.CompatibilityCategory=1
warns    td   t.PrecTranslation=10       t.SEI_DepthAcquisitionInfo=1
warns    td   t.PrecFocalLength=10       t.SEI_DepthAcquisitionInfo=1
warns    td   t.PrecPrincipalPoint=10    t.SEI_DepthAcquisitionInfo=1
warns    td   t.MantissaLenDepthRange=10 t.SEI_DepthAcquisitionInfo=1
# The depth layer codes the pictures of the texture layer from the same source frames.
warns    td   d.FrameSkip=1
warns    td   d.Enable32Pulldown=1
warns    td   d.SplattingOption=1        d.ViewSynRDO=1
warns    td   d.SubPelOption=0           d.ViewSynRDO=1
warns    td   d.BoundaryNoiseRemoval=1   d.ViewSynRDO=1
warns    one  RDOQ_CP_Mode=1             UseRDOQuant=1 RDOQ_QP_Num=1
warns    one  RDOQ_Fast=1                UseRDOQuant=1 RDOQ_QP_Num=1
warns    one  RDOQ_Fast=1
warns    one  WPMCPrecFullRef=1
warns    one  VUI_timing_info_present_flag=1
# View-synthesis prediction flags of a views file (the scene holds copies of
# the views file with the flag set).
warns    mvc  3DVConfigFile=views_vsp_anchor.cfg
warns    mvc  3DVConfigFile=views_vsp_non_anchor.cfg
# A view-synthesis group in the reference order of the lists.
warns    mvc  3DVConfigFile=views_reorder_vsp.cfg
# The iterative estimate acts in the multi-pass picture decision only (the
# fade rows of the weighted prediction section show it there).
warns    fade WPIterMC=1                 WeightedPrediction=1
warns    fade WPIterMC=1                 WeightedPrediction=1 NumberBFrames=1 NumberReferenceFrames=2
# With WPMethod 1 the warning says that the DC estimate replaces the regional one.
changes  fade WPIterMC=1                 WeightedPrediction=1 WPMethod=1
# --- Profile, GOP structure and picture order
refused  one  IntraProfile=1
# An intra profile stream: consecutive IDR pictures alternate idr_pic_id.
changes  one  IntraProfile=1             ProfileIDC=100 IDRPeriod=1 IntraPeriod=1
changes  one  Enable32Pulldown=1
changes  one  Enable32Pulldown=2         FramesToBeEncoded=4
changes  one  AdaptiveIntraPeriod=1      IntraPeriod=2 IDRPeriod=3 FramesToBeEncoded=6
changes  one  AdaptiveIDRPeriod=1        IntraPeriod=2 IDRPeriod=3 FramesToBeEncoded=6
changes  one  AdaptiveIDRPeriod=2        IntraPeriod=2 IDRPeriod=3 FramesToBeEncoded=6
changes  one  EnableOpenGOP=1
changes  one  EnableIDRGOP=1             IDRPeriod=2 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
changes  one  PReplaceBSlice=1           NumberBFrames=1 NumberReferenceFrames=2
changes  one  DisposableP=1
changes  one  BReferencePictures=1       FramesToBeEncoded=5 NumberBFrames=2 NumberReferenceFrames=3
changes  one  BReferencePictures=2
changes  one  HierarchicalCoding=1       FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4
changes  one  HierarchicalCoding=2       FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4
changes  one  HierarchicalCoding=3       FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4 ExplicitHierarchyFormat=b1r2b0r1b2r0
changes  one  HierarchyLevelQPEnable=1   FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4 HierarchicalCoding=2
changes  one  LowDelay=1                 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=4 HierarchicalCoding=3 ExplicitHierarchyFormat=b0r0
changes  one  PreferDispOrder=1          IntraPeriod=3 FramesToBeEncoded=8 NumberBFrames=1 NumberReferenceFrames=2
changes  one  PreferPowerOfTwo=1         FramesToBeEncoded=8 NumberBFrames=3 NumberReferenceFrames=4 HierarchicalCoding=2
changes  one  ExplicitSeqCoding=1        ExplicitSeqFile=sequence.cfg
changes  one  PicOrderCntType=1
changes  one  PicOrderCntType=2
# --- Quantisation parameters (ChromaQPOffset serves the profiles below High,
# CbQPOffset and CrQPOffset the High profiles)
changes  one  ChromaQPOffset=4           ProfileIDC=77
changes  one  CbQPOffset=4
changes  one  CrQPOffset=-4
changes  one  ChangeQPFrame=1            ChangeQPP=4
# --- References, list order and marking
changes  one  ReferenceReorder=1
changes  one  ReferenceReorder=2
changes  one  DisableTLRefReorder=1      FramesToBeEncoded=9 NumberBFrames=3 NumberReferenceFrames=4 HierarchicalCoding=2 ReferenceReorder=1 BReferencePictures=1
# List sizes (B list 1 takes one reference by default; 0 is every reference).
# A field counts two entries per frame; later MVC views add the inter-view
# references behind the temporal ones.
changes  one  PList0References=1         NumberReferenceFrames=3 FramesToBeEncoded=5
changes  one  PList0References=1         NumberReferenceFrames=3 FramesToBeEncoded=5 PicInterlace=1
changes  mvc  PList0References=1         NumberReferenceFrames=3 FramesToBeEncoded=5
changes  one  BList0References=1         NumberReferenceFrames=3 FramesToBeEncoded=5 NumberBFrames=1
changes  one  BList1References=2         NumberReferenceFrames=3 FramesToBeEncoded=7 NumberBFrames=1 HierarchicalCoding=2
changes  one  BList1References=0         NumberReferenceFrames=3 FramesToBeEncoded=7 NumberBFrames=1 HierarchicalCoding=2
changes  one  SetFirstAsLongTerm=1       FramesToBeEncoded=5 NumberReferenceFrames=2
changes  one  PocMemoryManagement=1      FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
changes  one  PocMemoryManagement=2      FramesToBeEncoded=9 NumberBFrames=3 NumberReferenceFrames=4 HierarchicalCoding=2
changes  one  PocMemoryManagement=3      FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4 HierarchicalCoding=3 ExplicitHierarchyFormat=b1r2b0r1b2r0 NumberReferenceTL=2,1,1
changes  one  TLYRMMCOMethod=1           FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4 ExplicitHierarchyFormat=b1r2b0r1b2r0 HierarchicalCoding=3 PocMemoryManagement=2
changes  one  NumberReferenceTL=1,1      FramesToBeEncoded=5 NumberBFrames=3 NumberReferenceFrames=4 HierarchicalCoding=3 ExplicitHierarchyFormat=b1r2b0r1b2r0 PocMemoryManagement=3
# Restricted references keep older references out of intra-refreshed areas.
changes  one  RestrictRefFrames=1        FramesToBeEncoded=5 NumberReferenceFrames=3 MbLineIntraUpdate=1
changes  one  RestrictRefFrames=1        FramesToBeEncoded=5 NumberReferenceFrames=3 RandomIntraMBRefresh=20 SymbolMode=1 Transform8x8Mode=1
refused  one  RestrictRefFrames=1        RDOptimization=0
refused  one  RestrictRefFrames=1        MbInterlace=1
refused  one  RestrictRefFrames=1        PicInterlace=1
refused  mvc  RestrictRefFrames=1
# --- SP, SI and redundant pictures
changes  one  SPPicturePeriodicity=2     ProfileIDC=88 FramesToBeEncoded=5
changes  one  SI_FRAMES=1                ProfileIDC=88 SPPicturePeriodicity=2 FramesToBeEncoded=5
changes  one  SP_output=1                ProfileIDC=88 SPPicturePeriodicity=2 SP_output_name=levels.sp FramesToBeEncoded=5
changes  one  SP2_FRAMES=1               ProfileIDC=88 SPPicturePeriodicity=2 SP2_input_name2=/dev/zero FramesToBeEncoded=5
changes  one  UseRedundantPicture=1      ProfileIDC=66 NumRedundantHierarchy=1 PrimaryGOPLength=2 NumberReferenceFrames=2
changes  one  SparePictureOption=1       OutFileMode=1 FramesToBeEncoded=5
changes  one  SparePictureDetectionThr=40 SparePictureOption=1 OutFileMode=1 FramesToBeEncoded=5
changes  one  SparePicturePercentageThr=50 SparePictureOption=1 OutFileMode=1 FramesToBeEncoded=5
refused  mvc  SparePictureOption=1       OutFileMode=1
# --- Multiview and 3D tools
changes  mvc  3DVCoding=1
refused  mvc  InterPredictionAtAnchor=1  IntraPeriod=2 FramesToBeEncoded=5
refused  mvc  GradualViewRefresh=1       IntraPeriod=2 FramesToBeEncoded=5
changes  td   t.CompatibilityCategory=1
refused  td   d.CompatibilityCategory=0  t.CompatibilityCategory=1 ProfileIDC=138
refused  td   d.DepthType=0
# Order count type 2 with disposable pictures in one layer: the layers would count an access unit apart.
refused  td   t.DisposableP=1            t.PicOrderCntType=2
changes  td   t.SEI_DepthAcquisitionInfo=1
changes  td   d.InLoopJVF=1              d.ThresholdForInLoopJVF=20 d.ProfileIDC=139
changes  td   d.InLoopJVF=2              d.ProfileIDC=139 QPISlice=44 QPPSlice=44
changes  td   t.DepthBasedMVP=1          ProfileIDC=139 t.CompatibilityCategory=1 t.3DVCodingOrder=T0D0D1T1
refused  td   t.DepthBasedMVP=1          ProfileIDC=139 t.CompatibilityCategory=1
changes  td   d.DepthRangeBasedWP=1      d.WPMethod=2 d.ProfileIDC=139
refused  td   d.DepthRangeBasedWP=1      d.WPMethod=2 d.ProfileIDC=138
refused  td   t.DepthRangeBasedWP=1      t.WPMethod=2
changes  td   t.AdaptiveLuminanceCompensation=1 ProfileIDC=139 t.CompatibilityCategory=1
refused  td   d.AdaptiveLuminanceCompensation=1 ProfileIDC=139 t.CompatibilityCategory=1
changes  td   t.SliceHeaderPred=1        t.PredSliceHeaderSrc=2 d.ProfileIDC=139
changes  td   t.PredRefListsSrc=2        t.SliceHeaderPred=1 t.PredSliceHeaderSrc=2 d.ProfileIDC=139
changes  td   t.PredDecRefPicMarkingSrc=2 t.SliceHeaderPred=1 t.PredSliceHeaderSrc=2 d.ProfileIDC=139
changes  td   t.PredWeightTableSrc=2     t.SliceHeaderPred=1 t.PredSliceHeaderSrc=2 d.ProfileIDC=139 WeightedPrediction=1
changes  td   t.PredDecRefPicMarkingSrc=1 t.SliceHeaderPred=1 t.PredSliceHeaderSrc=2 d.ProfileIDC=139
changes  td   t.PredDecRefPicMarkingSrc=3 t.SliceHeaderPred=1 t.PredSliceHeaderSrc=2 d.ProfileIDC=139
# Reference lists and weight tables from the previous or the base view (1, 3)
# are taken where the lists of that view are the same; with two views the
# lists of the later view always hold the inter-view reference and those of
# the base view do not, so those values are shown on three views by tools_3d.sh.
refused  td   t.SliceHeaderPred=1        t.PredSliceHeaderSrc=2
changes  td   d.PreJVFMode=1             d.ProcessInput=1 d.ThresholdForPreJVF=200
# The measured threshold stays below the depth steps of the sample scene, so
# the filter runs but changes no sample there (tools_3d.sh shows it on noisy depth).
reports  td   d.PreJVFMode=2             d.ProcessInput=1
refused  td   t.PreJVFMode=1             ProcessInput=1
refused  td   t.InLoopJVF=1              t.ThresholdForInLoopJVF=20
changes  td   d.ViewSynRDO=1
# Without a depth range there is no disparity to weigh a depth error by.
warns    td   d.ViewSynRDO=1             d.3DVConfigFile=views_depth_no_camera.cfg
# A depth range with an end of 0 has no disparity (1/ZNear - 1/ZFar).
refused  td   d.3DVConfigFile=views_depth_zero_near.cfg
changes  td   d.VSDWeight=1              d.ViewSynRDO=1
changes  td   d.SSEWeight=4              d.ViewSynRDO=1
changes  td   d.ViewSynCfg=[L;0.3]       d.ViewSynRDO=1
refused  td   d.SSEWeight=0              d.ViewSynRDO=1 d.VSDWeight=0
changes  td   d.IVMP=1                 d.ProfileIDC=139
# Without the candidate (the low-complexity decision) the flags are still
# written. The fast decision is refused at profile 139, which IVMP needs.
changes  td   d.IVMP=1                 d.ProfileIDC=139 d.RDOptimization=0
changes  td   d.DISP=1                 d.ProfileIDC=139
changes  td   d.Intra16x16ParDisable=1 d.DISP=1 d.ProfileIDC=139 d.SymbolMode=1
changes  td   d.PSIP=1                 d.ProfileIDC=139 d.SymbolMode=1
changes  td   d.NonlinearDepth=1         d.NonlinearDepthModel=10;20;10
# --- Source, picture size and sample format
changes  one  Grayscale=1
changes  one  YUVFormat=0
changes  one  YUVFormat=2                ProfileIDC=122
changes  one  YUVFormat=3                ProfileIDC=244
changes  one  SeparateColourPlane=1      ProfileIDC=244 YUVFormat=3
changes  one  SeparateColourPlane=1      ProfileIDC=244 YUVFormat=3 MbInterlace=1
changes  one  SeparateColourPlane=1      ProfileIDC=244 YUVFormat=3 MbInterlace=1 NumberBFrames=1 NumberReferenceFrames=2
changes  one  ForceYUV400=1
refused  one  ForceYUV400=2
refused  one  ForceYUV400=3
changes  one  SourceResize=1             OutputWidth=160 OutputHeight=128 OutputOriResPic=0
# Reduced-resolution depth: both programs write it at the texture size.
changes  td   d.SourceResize=1           d.OutputWidth=160 d.OutputHeight=128
changes  one  ProcessInput=2
changes  one  ProcessInput=3
changes  one  ProcessInput=4
refused  one  SourceBitDepthLuma=10
refused  one  SourceBitDepthChroma=10
refused  one  OutputBitDepthLuma=10      SourceBitDepthRescale=1
refused  one  MultiSourceData=1
# --- Parameter sets, SEI, entropy coding and stream output
changes  one  GenerateMultiplePPS=1
changes  one  ResendSPS=1                FramesToBeEncoded=5 IDRPeriod=2
changes  one  ResendSPS=2                FramesToBeEncoded=5 IDRPeriod=2
changes  one  ResendSPS=3                FramesToBeEncoded=5 IntraPeriod=2 IDRPeriod=4
# IDR access units after the first in several views: the IDR picture of each
# view empties the part of the buffer that holds the view.
changes  mvc  ResendSPS=1                FramesToBeEncoded=5 IDRPeriod=2
changes  td   ResendSPS=3                FramesToBeEncoded=5 IntraPeriod=2 IDRPeriod=4
changes  one  ResendPPS=1
changes  one  SendAUD=1
changes  one  SendAUD=2
changes  one  SymbolMode=1
changes  one  OutFileMode=1
changes  one  PartitionMode=1            ProfileIDC=88
# The adaptive model choice moves from model 0 once a few field pictures are coded.
changes  one  ContextInitMethod=1        SymbolMode=1 PicInterlace=1 FramesToBeEncoded=5
changes  one  FixedModelNumber=1         SymbolMode=1
changes  one  FixedModelNumber=2         SymbolMode=1
changes  one  GenerateSEIMessage=1
changes  one  ToneMappingSEIPresentFlag=1 ToneMappingFile=tonemap.cfg
changes  one  EnableVUISupport=1
# --- Slices, slice groups and intra refresh
changes  one  SliceMode=1                SliceArgument=20
changes  one  SliceMode=2                SliceArgument=1500
changes  one  SliceMode=3                SliceArgument=2000 SymbolMode=1
# With CAVLC each bit of a slice counts as a bin.
changes  one  SliceMode=3                SliceArgument=2000 SymbolMode=0
changes  one  UseConstrainedIntraPred=1
changes  one  slice_group_map_type=3     num_slice_groups_minus1=1 slice_group_map_type=1
changes  one  slice_group_map_type=4     num_slice_groups_minus1=1 slice_group_map_type=1
changes  one  slice_group_map_type=5     num_slice_groups_minus1=1 slice_group_map_type=1
changes  one  slice_group_change_direction_flag=1 num_slice_groups_minus1=1 slice_group_map_type=3
changes  one  RandomIntraMBRefresh=3
changes  one  RandomIntraMBRefresh=5      FramesToBeEncoded=4 NumberBFrames=1 NumberReferenceFrames=2
changes  one  MbLineIntraUpdate=1
changes  one  MbLineIntraUpdate=1        FramesToBeEncoded=4 SymbolMode=1 Transform8x8Mode=1 RDOptimization=0
# --- Interlace
changes  one  PicInterlace=1
changes  one  PicInterlace=2
changes  one  MbInterlace=1
changes  one  MbInterlace=2
changes  one  MbInterlace=3
changes  one  IntraBottom=1              PicInterlace=1 IntraPeriod=1
# --- Macroblock partitions and intra modes
changes  one  PSliceSkip=0
changes  one  PSliceSearch16x16=0
changes  one  PSliceSearch16x8=0
changes  one  PSliceSearch8x16=0
changes  one  PSliceSearch8x8=0
changes  one  PSliceSearch8x4=0
changes  one  PSliceSearch4x8=0
changes  one  PSliceSearch4x4=0
changes  one  BSliceDirect=0             NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch16x16=0        NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch16x8=0         NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch8x16=0         NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch8x8=0          NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch8x4=0          NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch4x8=0          NumberBFrames=1 NumberReferenceFrames=2
changes  one  BSliceSearch4x4=0          NumberBFrames=1 NumberReferenceFrames=2
changes  one  DirectModeType=1           NumberBFrames=1 NumberReferenceFrames=2
changes  one  DirectInferenceFlag=0
changes  one  DisableIntraInInter=1
changes  one  DisableIntra4x4=1
changes  one  DisableIntra16x16=1
changes  one  Intra4x4ParDisable=1
changes  one  Intra4x4DiagDisable=1
changes  one  Intra4x4DirDisable=1
changes  one  Intra16x16ParDisable=1
changes  one  Intra16x16PlaneDisable=1   IntraPeriod=1 DisableIntra4x4=1
changes  one  IntraDisableInterOnly=1    IntraPeriod=1 Intra4x4DirDisable=1 Intra16x16PlaneDisable=1 ChromaIntraDisable=1
changes  one  ChromaIntraDisable=1       IntraPeriod=1
changes  one  EnableIPCM=1               IntraPeriod=1 UseExplicitLambdaParams=2 FixedLambdaISlice=0
changes  one  EnableIPCM=2               IntraPeriod=1 UseExplicitLambdaParams=2 FixedLambdaISlice=0
changes  one  Transform8x8Mode=1
changes  one  Transform8x8Mode=2
# --- Rate-distortion decisions and quantisation
changes  one  RDOptimization=0
# The fast decision is the RD decision with early stops: on this scene it
# decides alike unless its switches are on, and reports its early stops.
reports  one  RDOptimization=2           ProfileIDC=77
# The loss-aware decision needs the simulated decoders (DistortionEstimation 0).
refused  one  RDOptimization=3
changes  one  RDOptimization=3           DistortionEstimation=0 LossRateA=10 NumberOfDecoders=3
changes  one  LossRateA=20               RDOptimization=3 DistortionEstimation=0 NumberOfDecoders=3
# Partitions B and C are lost apart with data partitioning; more decoders average more loss patterns.
changes  one  LossRateB=30               RDOptimization=3 DistortionEstimation=0 NumberOfDecoders=3 ProfileIDC=88 PartitionMode=1
changes  one  LossRateC=30               RDOptimization=3 DistortionEstimation=0 NumberOfDecoders=3 ProfileIDC=88 PartitionMode=1
changes  one  NumberOfDecoders=5         RDOptimization=3 DistortionEstimation=0 LossRateA=10
# Field pictures lose nothing in the simulated decoders, which keep no field copies for MBAFF.
# With restricted references P pictures are decided in two runs (own, then
# expected distortion); each pass of the picture-level decision meets the decoders.
changes  one  RestrictRefFrames=1        RDOptimization=3 DistortionEstimation=0 LossRateA=10 NumberOfDecoders=3 FramesToBeEncoded=5 NumberReferenceFrames=3 MbLineIntraUpdate=1
changes  one  RDOptimization=3           DistortionEstimation=0 LossRateA=10 NumberOfDecoders=3 RDPictureDecision=1 RDPictureFrameQPPSlice=1 FramesToBeEncoded=5
refused  one  RDOptimization=3           DistortionEstimation=0 PicInterlace=1
refused  one  RDOptimization=3           DistortionEstimation=0 MbInterlace=1
# The simulated decoders keep luma copies only, none for separately coded Cb and Cr planes.
refused  one  RDOptimization=3           DistortionEstimation=0 SeparateColourPlane=1 ProfileIDC=244 YUVFormat=3
changes  one  DisableThresholding=1
changes  one  MDDistortion=0
changes  one  MDDistortion=1             MDDistortion=0
changes  one  UseExplicitLambdaParams=1
changes  one  UseExplicitLambdaParams=2
refused  one  UseExplicitLambdaParams=3
# The state a sub-partition trial is measured from moves CABAC rates only.
changes  one  SubMBCodingState=0         SymbolMode=1
changes  one  SubMBCodingState=1         SymbolMode=1
changes  one  SubMBCodingState=0         SymbolMode=1 NumberBFrames=1 NumberReferenceFrames=2 Transform8x8Mode=1
refused  one  SubMBCodingState=0
refused  one  SubMBCodingState=1         SymbolMode=1 RDOptimization=0
# The intra 16x16 modes decided by RD cost: at a coarse QP, where intra
# 16x16 macroblocks win. The low-complexity decision has no such trial.
changes  one  I16RDOpt=1                 IntraPeriod=1 QPISlice=40
refused  one  I16RDOpt=1                 RDOptimization=0
changes  one  CtxAdptLagrangeMult=1      SymbolMode=1
changes  one  FastCrIntraDecision=1      IntraPeriod=1
changes  one  EarlySkipEnable=1          RDOptimization=2 ProfileIDC=77
# Early skip and selective intra act in the fast decision only.
refused  one  EarlySkipEnable=1
refused  one  SelectiveIntraEnable=1
changes  one  DisableBSkipRDO=1          NumberBFrames=1 NumberReferenceFrames=2 FramesToBeEncoded=5
changes  one  BiasSkipRDO=1              QPISlice=46 QPPSlice=46
changes  one  ForceTrueRateRDO=1         SymbolMode=1 QPISlice=40 QPPSlice=40 FramesToBeEncoded=8
changes  one  ForceTrueRateRDO=2         SymbolMode=1 FramesToBeEncoded=8 QPPSlice=32
# Skipping intra trials saves time only (the intra candidates it leaves out
# would lose); the report counts the macroblocks.
reports  one  SkipIntraInInterSlices=1
changes  one  SelectiveIntraEnable=1     RDOptimization=2 ProfileIDC=77
changes  one  UseRDOQuant=1
changes  one  UseRDOQuant=1              MbInterlace=1 SymbolMode=1
changes  one  UseRDOQuant=1              MbInterlace=2 NumberBFrames=1 NumberReferenceFrames=2
changes  one  RDOQ_DC=0                  UseRDOQuant=1
changes  one  RDOQ_CR=0                  UseRDOQuant=1
changes  one  RDOQ_DC_CR=0               UseRDOQuant=1
changes  one  RDOQ_QP_Num=2              UseRDOQuant=1
changes  one  RDOQ_QP_Num=3              UseRDOQuant=1
changes  one  RDOQ_QP_Num=9              UseRDOQuant=1 NumberBFrames=1 NumberReferenceFrames=2
changes  one  RDOQ_CP_Mode=1             UseRDOQuant=1 RDOQ_QP_Num=3
changes  one  RDOQ_CP_MV=1               UseRDOQuant=1 RDOQ_QP_Num=3
changes  one  RDOQ_Fast=1                UseRDOQuant=1 RDOQ_QP_Num=3
changes  one  AdaptiveRounding=1
changes  one  LosslessCoding=1           ProfileIDC=244 QPISlice=0 QPPSlice=0
# --- Picture-level decisions (the multi-pass decision keeps the first pass
# unless a later one codes better; its passes show in the report)
reports  one  RDPictureDecision=1
reports  one  RDPSliceBTest=1            RDPictureDecision=1 FramesToBeEncoded=5
changes  one  RDPictureDirectMode=1      RDPictureDecision=1 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
changes  one  RDPictureMaxPassISlice=2   RDPictureDecision=1
changes  one  RDPictureMaxPassPSlice=1   RDPictureDecision=1 RDPictureFrameQPPSlice=1
# The third pass (without deblocking) beats the first two on this scene.
changes  one  RDPictureMaxPassPSlice=3   RDPictureDecision=1 RDPictureFrameQPPSlice=1 RDPictureDeblocking=1 FramesToBeEncoded=5 QPPSlice=32 QPISlice=32
changes  one  RDPictureMaxPassPSlice=4   RDPictureDecision=1 RDPictureFrameQPPSlice=1 RDPictureDeblocking=1 FramesToBeEncoded=5 WPMCPrecision=1 GenerateMultiplePPS=1
changes  one  RDPictureMaxPassBSlice=1   RDPictureDecision=1 RDPictureFrameQPBSlice=1 NumberBFrames=1 NumberReferenceFrames=2
changes  one  RDPictureDeblocking=1      RDPictureDecision=1
changes  one  RDPictureFrameQPPSlice=1   RDPictureDecision=1
changes  one  RDPictureFrameQPBSlice=1   RDPictureDecision=1 NumberBFrames=1 NumberReferenceFrames=2
# --- Weighted prediction
changes  one  WeightedPrediction=1
changes  one  WeightedBiprediction=1     NumberBFrames=1 NumberReferenceFrames=2
changes  one  WeightedBiprediction=2     NumberBFrames=1 NumberReferenceFrames=2
changes  fade UseWeightedReferenceME=1   WeightedPrediction=1
reports  one  WPMCPrecision=1            RDPictureDecision=1 GenerateMultiplePPS=1
reports  one  WPMCPrecision=2            RDPictureDecision=1 GenerateMultiplePPS=1
changes  one  WPMCPrecFullRef=1          WPMCPrecision=1 RDPictureDecision=1 GenerateMultiplePPS=1
reports  one  WPMCPrecBSlice=2           WPMCPrecision=2 RDPictureDecision=1 GenerateMultiplePPS=1 NumberBFrames=1 NumberReferenceFrames=2
changes  fade WPMethod=1                 WeightedPrediction=1
# Weights from the depth ranges of the camera information: refused without it.
refused  one  WPMethod=2                 WeightedPrediction=1
changes  td   WPMethod=2                 WeightedPrediction=1
changes  fade WPIterMC=1                 WeightedPrediction=1 RDPictureDecision=1 GenerateMultiplePPS=1
changes  fade ChromaWeightSupport=1      WeightedPrediction=1
refused  one  EnhancedBWeightSupport=1   WeightedBiprediction=1 NumberBFrames=1 NumberReferenceFrames=2
changes  fade EnhancedBWeightSupport=2   WeightedBiprediction=1 NumberBFrames=1 NumberReferenceFrames=2 WPMethod=1
# --- Motion estimation
changes  one  SearchMode=-1
changes  one  SearchMode=0
changes  one  SearchMode=1
changes  one  SearchMode=2
changes  one  DisableSubpelME=1
changes  one  RestrictSearchRange=0      FramesToBeEncoded=5
changes  one  RestrictSearchRange=1      NumberReferenceFrames=3 FramesToBeEncoded=6
changes  one  UseMVLimits=1
changes  one  EPZSPattern=0              EPZSDualRefinement=0
changes  one  EPZSPattern=1              EPZSDualRefinement=0
changes  one  EPZSPattern=3              EPZSDualRefinement=0
changes  one  EPZSPattern=4
changes  one  EPZSPattern=5              FramesToBeEncoded=10 EPZSDualRefinement=0 EPZSFixedPredictors=0 EPZSTemporal=0 EPZSSpatialMem=0
changes  one  EPZSDualRefinement=0
changes  one  EPZSDualRefinement=1
changes  one  EPZSDualRefinement=2       EPZSDualRefinement=0
changes  one  EPZSDualRefinement=4
changes  one  EPZSDualRefinement=5
changes  one  EPZSDualRefinement=6
changes  one  EPZSFixedPredictors=0
changes  one  EPZSFixedPredictors=1      NumberBFrames=1 NumberReferenceFrames=2
changes  one  EPZSTemporal=0
# Frame macroblocks over the field pairs of an MBAFF co-located frame.
changes  one  EPZSTemporal=0             MbInterlace=2 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
# Field macroblocks alone: their predictors read the co-located field of their parity.
changes  one  EPZSTemporal=0             MbInterlace=1 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
changes  one  EPZSSpatialMem=0
changes  one  EPZSBlockType=0
changes  one  EPZSSubPelME=0
changes  one  EPZSSubPelGrid=1
# On the grid the iterative bi-predictive search starts from sub-sample vectors.
changes  one  EPZSSubPelGrid=1           NumberBFrames=1 NumberReferenceFrames=2 BiPredMotionEstimation=1
changes  one  BiPredMotionEstimation=1   NumberBFrames=1 NumberReferenceFrames=2
changes  one  BiPredSearch8x8=1          NumberBFrames=1 NumberReferenceFrames=2 BiPredMotionEstimation=1 FramesToBeEncoded=5 QPBSlice=24 BiPredMERefinements=1
changes  one  ChromaMEEnable=1           ChromaMCBuffer=1
changes  one  ChromaMEEnable=2           ChromaMCBuffer=1
changes  one  UpdateLambdaChromaME=1     ChromaMEEnable=1 ChromaMCBuffer=1
changes  one  UpdateLambdaChromaME=2     ChromaMEEnable=1 ChromaMCBuffer=1
changes  one  UpdateLambdaChromaME=3     ChromaMEEnable=1 ChromaMCBuffer=1
changes  one  MEDistortionFPel=1
changes  one  MEDistortionFPel=2
changes  one  MEDistortionFPel=3
changes  one  MEDistortionHPel=1
changes  one  MEDistortionHPel=2
changes  one  MEDistortionHPel=3
changes  one  MEDistortionQPel=0
changes  one  MEDistortionQPel=1
# --- Deblocking (skipping the filter of non-reference pictures changes the
# reconstruction and its measures, not the stream)
changes  one  DFParametersFlag=1
changes  one  DFDisableRefISlice=1       DFParametersFlag=1
changes  one  DFDisableRefPSlice=1       DFParametersFlag=1
changes  one  DFDisableNRefPSlice=1      DFParametersFlag=1 DisposableP=1 FramesToBeEncoded=5
changes  one  DFDisableRefBSlice=1       DFParametersFlag=1 BReferencePictures=1 FramesToBeEncoded=5 NumberBFrames=2 NumberReferenceFrames=3
changes  one  DFDisableNRefBSlice=1      DFParametersFlag=1 NumberBFrames=1 NumberReferenceFrames=2
changes  one  DFAlphaRefPSlice=3         DFParametersFlag=1
changes  one  DFBetaRefPSlice=-3         DFParametersFlag=1
changes  one  DFAlphaRefISlice=-4        DFParametersFlag=1
changes  one  DFBetaRefISlice=5          DFParametersFlag=1
# Filtering without the slice edges: the encoder and ffmpeg agree, quillplay
# does not yet (these rows go back in when it does).
# changes  one  DFDisableRefPSlice=2       DFParametersFlag=1
# changes  one  DFDisableRefISlice=2       DFParametersFlag=1 SliceMode=1 SliceArgument=20
reports  one  SkipDeBlockNonRef=1        NumberBFrames=1 NumberReferenceFrames=2
# Several views: non-reference pictures that a later view predicts from are
# still filtered, so the stream stays the same.
reports  mvc  SkipDeBlockNonRef=1        NumberBFrames=1 NumberReferenceFrames=2
# --- Rate control
changes  one  RateControlEnable=1        Bitrate=200000
changes  one  RCUpdateMode=2             RateControlEnable=1 Bitrate=200000 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
changes  one  RCUpdateMode=3             RateControlEnable=1 Bitrate=200000 FramesToBeEncoded=5 NumberBFrames=1 NumberReferenceFrames=2
changes  one  RCUpdateMode=4             RateControlEnable=1 Bitrate=200000
changes  one  BasicUnit=11               RateControlEnable=1 Bitrate=200000
# --- Scaling matrices (the 8x8 chroma lists 8 to 11 exist in 4:4:4 only)
changes  one  ScalingMatrixPresentFlag=1
changes  one  ScalingMatrixPresentFlag=2
changes  one  ScalingMatrixPresentFlag=3
changes  one  ScalingListPresentFlag0=1   ScalingMatrixPresentFlag=1
changes  one  ScalingListPresentFlag1=1   ScalingMatrixPresentFlag=1
changes  one  ScalingListPresentFlag2=1   ScalingMatrixPresentFlag=1
changes  one  ScalingListPresentFlag3=1   ScalingMatrixPresentFlag=1
changes  one  ScalingListPresentFlag4=1   ScalingMatrixPresentFlag=1
changes  one  ScalingListPresentFlag5=1   ScalingMatrixPresentFlag=1
changes  one  ScalingListPresentFlag6=1   ScalingMatrixPresentFlag=1 Transform8x8Mode=1
changes  one  ScalingListPresentFlag7=1   ScalingMatrixPresentFlag=1 Transform8x8Mode=1
changes  one  ScalingListPresentFlag0=3  ScalingMatrixPresentFlag=1
changes  one  OffsetMatrixPresentFlag=1  QOffsetMatrixFile=qoffsets.cfg
# --- Depth-layer values of the shared keys (the depth layer takes
# its frame count, GOP structure and reference count from the texture layer)
changes  td   d.SymbolMode=1
changes  td   d.Transform8x8Mode=1
changes  td   d.RDOptimization=0
changes  td   d.SearchMode=0
changes  td   d.DisableSubpelME=1
changes  td   d.PSliceSkip=0
changes  td   d.PSliceSearch16x8=0
changes  td   d.DisableIntra4x4=1
changes  td   d.Intra16x16PlaneDisable=1 IntraPeriod=1 d.DisableIntra4x4=1
changes  td   d.EnableIPCM=1             IntraPeriod=1 d.UseExplicitLambdaParams=2 d.FixedLambdaISlice=0
changes  td   d.UseConstrainedIntraPred=1
changes  td   d.UseRDOQuant=1
changes  td   d.RDOQ_DC=0                d.UseRDOQuant=1
changes  td   d.UseExplicitLambdaParams=1
changes  td   d.WeightedPrediction=1
changes  td   d.WeightedBiprediction=1   NumberBFrames=1 NumberReferenceFrames=2
changes  td   d.ScalingMatrixPresentFlag=1
changes  td   d.ScalingListPresentFlag0=1 d.ScalingMatrixPresentFlag=1
changes  td   d.OffsetMatrixPresentFlag=1 d.QOffsetMatrixFile=qoffsets.cfg
changes  td   d.DFParametersFlag=1
changes  td   d.DFDisableRefPSlice=1     d.DFParametersFlag=1
changes  td   d.DFAlphaRefPSlice=3       d.DFParametersFlag=1
changes  td   d.MEDistortionFPel=2
changes  td   d.MEDistortionHPel=1
changes  td   d.EPZSTemporal=0
changes  td   d.EPZSSpatialMem=0
changes  td   d.EPZSSubPelGrid=1
changes  td   d.EPZSDualRefinement=0
changes  td   d.RestrictSearchRange=0
changes  td   d.UseMVLimits=1
changes  td   d.ChromaMEEnable=1         d.ChromaMCBuffer=1
changes  td   d.DirectModeType=1         NumberBFrames=1 NumberReferenceFrames=2
changes  td   d.BSliceDirect=0           NumberBFrames=1 NumberReferenceFrames=2
changes  td   d.PicOrderCntType=2
changes  td   d.GenerateMultiplePPS=1
changes  td   d.ResendPPS=1
changes  td   d.SendAUD=1
changes  td   d.GenerateSEIMessage=1
changes  td   d.ToneMappingSEIPresentFlag=1 d.ToneMappingFile=tonemap.cfg
changes  td   d.EnableVUISupport=1
changes  td   d.SliceMode=1              d.SliceArgument=20
changes  td   d.slice_group_map_type=3   d.num_slice_groups_minus1=1 d.slice_group_map_type=1
changes  td   d.Grayscale=1
changes  td   d.ForceYUV400=1
changes  td   d.ProcessInput=3
reports  td   d.RDPictureDecision=1
changes  td   d.RDPictureFrameQPPSlice=1 d.RDPictureDecision=1
reports  td   d.DistortionSSIM=1
changes  td   d.YUVFormat=0
# --- Two texture views
changes  mvc  SymbolMode=1
changes  mvc  Transform8x8Mode=1
changes  mvc  WeightedPrediction=1
changes  mvc  DisposableP=1
# Texture and depth number their frames apart (the decoder once chained them).
changes  td   t.DisposableP=1            FramesToBeEncoded=5
changes  td   t.BReferencePictures=1     FramesToBeEncoded=5 NumberBFrames=2 NumberReferenceFrames=3
# --- Reports
reports  one  DistortionSSIM=1
reports  one  DistortionMS_SSIM=1
reports  one  DistortionYUVtoRGB=1
reports  one  ReportFrameStats=1
reports  one  DisplayEncParams=1
reports  one  Verbose=0
reports  one  Verbose=2
reports  one  Verbose=3
reports  one  Verbose=4
reports  one  SkipGlobalStats=1
reports  one  TraceFile=trace.txt
'

# ---------------------------------------------------------------------------
# One run: the encoder arguments of SOURCE with the given settings, into ARGS.
encoder_args() {
  local source=$1 s
  shift
  case $source in
    one | fade) ARGS=(-d encoder_texture.cfg -p NumberOfViews=1 -p 3DVCoding=0 -p ProfileIDC=100) ;;
    mvc) ARGS=(-d encoder_texture.cfg -p 3DVCoding=0 -p ProfileIDC=118) ;;
    td) ARGS=(-d encoder_texture.cfg -depd encoder_depth.cfg) ;;
    *) return 1 ;;
  esac
  ARGS+=(-p "FramesToBeEncoded=$FRAMES" -p OutputFile=stream.264 -p ReconFile1=rec_texture.yuv)
  [ "$source" = td ] && ARGS+=(-depp ReconFile1=rec_depth.yuv)
  for s in "$@"; do
    case $s in
      t.*) ARGS+=(-p "${s#t.}") ;;
      d.*) [ "$source" = td ] || return 1; ARGS+=(-depp "${s#d.}") ;;
      *) ARGS+=(-p "$s"); [ "$source" = td ] && ARGS+=(-depp "$s") ;;
    esac
  done
  return 0
}

# encode DIR SOURCE SETTINGS...: runs the encoder in DIR on the source's scene;
# leaves enc.out, enc.err and the exit status in rc.
encode() {
  local dir=$1 source=$2
  shift 2
  local scene=$QUILL_WORK/scene_$source
  [ "$source" = one ] || [ "$source" = fade ] || scene=$QUILL_WORK/scene_two
  mkdir -p "$dir" && ln -sf "$scene"/* "$dir"/
  encoder_args "$source" "$@" || { echo 1 >"$dir/rc"; echo "bad row settings" >"$dir/enc.err"; return; }
  (cd "$dir" && "$QUILLPACK" "${ARGS[@]}" >enc.out 2>enc.err)
  echo $? >"$dir/rc"
}

# The reports of a run without what varies from run to run (times, dates) and
# without the echo of the settings (the command line, the parameter summary and
# its copies in stats.dat and log.dat): a key value whose only trace is its own
# echo is ignored, not reported.
normalize() {
  case ${1##*/} in
    log.dat)
      awk -F'|' -v OFS='|' 'NF > 25 { $3 = $4 = "#"; for (i = 7; i <= 22; i++) $i = "#"; $(NF - 1) = $(NF - 2) = "#" } { print }' "$1" ;;
    stats.dat) awk 'NR > 3 && !blank { if ($0 == "") blank = 1; next } { print }' "$1" ;;
    data.txt) awk '{ $NF = "#"; print }' "$1" ;;
    enc.out)
      awk '/^-----+ .* -----+$/ && !/Average/ { summary = 1 } summary && /^-+$/ { summary = 0; next } !summary' "$1" |
        sed -E -e '/^Parsing command line string/d' -e '/[Tt]ime|fps/ s/[0-9]+/#/g' \
          -e 's/([0-9]+\.[0-9]{3} +[0-9]+\.[0-9]{3} +[0-9]+\.[0-9]{3}) +[0-9]+ +[0-9]+/\1 # #/' ;;
    *) cat "$1" ;;
  esac
}

# The report and side files of a run: every file the encoder wrote except the
# stream and the reconstruction.
report_files() {
  (cd "$1" && find . -maxdepth 1 -type f ! -name stream.264 ! -name 'rec_*' ! -name 'dec_*' \
      ! -name 'ffmpeg.*' ! -name rc ! -name enc.err ! -name 'dec.log' -printf '%f\n' | sort)
}

reports_differ() {
  local a=$1 b=$2 f
  [ "$(report_files "$a")" = "$(report_files "$b")" ] || return 0
  for f in $(report_files "$a"); do
    cmp -s <(normalize "$a/$f") <(normalize "$b/$f") || return 0
  done
  return 1
}

# Decoders agree with the reconstruction; prints what differs, if anything.
# SETTINGS tell the stream's kind: RTP packets go to quillplay alone, and so do
# streams of the tools ffmpeg does not decode (slice groups, data partitions,
# SP and SI slices, separately coded colour planes); of 4:0:0 pictures the reconstruction holds luma only.
check_decoders() {
  local dir=$1 rec dec base format=0 ffmpeg_decodes=1 uv=1 depth_uv=1 planes=()
  # The settings of the texture layer (plain and t.) and of the depth layer (plain and d.).
  local texture=" $(echo $2 | tr ' ' '\n' | grep -v '^d\.' | sed 's/^t\.//' | tr '\n' ' ') "
  local depth=" $(echo $2 | tr ' ' '\n' | grep -v '^t\.' | sed 's/^d\.//' | tr '\n' ' ') "
  case $texture in *" OutFileMode=1 "*) format=1 ffmpeg_decodes=0 ;; esac
  case $texture in
    *" num_slice_groups_minus1="[1-9]*|*" PartitionMode=1 "*|*" ProfileIDC=88 "*|*" SeparateColourPlane=1 "*)
      ffmpeg_decodes=0 ;;
  esac
  case $texture in *" YUVFormat=0 "*) uv=0 planes=(-vf extractplanes=y) ;; esac
  case $depth in *" YUVFormat=0 "*) depth_uv=0 ;; esac
  (cd "$dir" && "$QUILLPLAY" -d "$QUILL_SOURCE_DIR/cfg/decoder.cfg" -p OutputFileForTexture=dec_texture.yuv \
      -p OutputFileForDepth=dec_depth.yuv -p FileFormat=$format -p WriteUVForTexture=$uv \
      -p WriteUVForDepth=$depth_uv -i stream.264 -mpr 1 >dec.log 2>&1) ||
    { echo "quillplay exit $?: $(tail -n 1 "$dir/dec.log")"; return; }
  local recs decs
  recs=$(cd "$dir" && ls rec_*.yuv 2>/dev/null)
  decs=$(cd "$dir" && ls dec_*.yuv 2>/dev/null)
  [ -n "$recs" ] || { echo "no reconstruction files"; return; }
  [ "$(echo "$recs" | sed 's/^rec_//')" = "$(echo "$decs" | sed 's/^dec_//')" ] ||
    { echo "reconstruction files [$(echo $recs)], quillplay files [$(echo $decs)]"; return; }
  for rec in $recs; do
    dec=dec_${rec#rec_}
    cmp -s "$dir/$rec" "$dir/$dec" || { echo "quillplay's $dec differs from $rec"; return; }
  done
  [ "$ffmpeg_decodes" = 1 ] || return
  command -v ffmpeg >/dev/null 2>&1 || return
  base=$(cd "$dir" && ls rec_texture*.yuv | head -n 1)
  # Each decoded picture once: an access unit without a picture (a dropped
  # redundant picture) must not make ffmpeg repeat the one before.
  ffmpeg -v error -y -f h264 -i "$dir/stream.264" "${planes[@]}" -fps_mode passthrough -f rawvideo "$dir/ffmpeg.yuv" 2>"$dir/ffmpeg.log" ||
    { echo "ffmpeg failed: $(head -n 1 "$dir/ffmpeg.log")"; return; }
  cmp -s "$dir/ffmpeg.yuv" "$dir/$base" ||
    echo "ffmpeg's base view ($(stat -c %s "$dir/ffmpeg.yuv") bytes) differs from $base ($(stat -c %s "$dir/$base") bytes)"
}

# The name of a row's base run: the source and the context.
base_name() { echo "$*" | md5sum | cut -c1-12; }

# run_row N: runs row N of rows.txt and writes its verdict into rows/N.result.
run_row() {
  local n=$1 line expected source setting key
  line=$(sed -n "${n}p" "$QUILL_WORK/rows.txt")
  read -r expected source setting context <<<"$line"
  local -a ctx=()
  read -r -a ctx <<<"${context:-}"
  key=${setting#[td].}
  key=${key%%=*}
  local dir=$QUILL_WORK/rows/$n base
  base=$QUILL_WORK/base/$(base_name "$source" "${ctx[@]}")
  encode "$dir" "$source" "${ctx[@]}" "$setting"
  local rc observed detail=
  rc=$(cat "$dir/rc")
  if [ "$rc" -ne 0 ]; then
    if [ "$rc" -eq 244 ] && grep -qF "$key" "$dir/enc.err"; then
      observed=refused
    elif [ "$rc" -eq 44 ] && grep -qF "$key" "$dir/enc.err"; then
      observed=invalid
    else
      observed="exit-$rc"
      detail=$(tail -n 1 "$dir/enc.err")
    fi
  elif [ "$(cat "$base/rc")" -ne 0 ]; then
    observed=base-fails
    detail="the run without the key exits $(cat "$base/rc"): $(tail -n 1 "$base/enc.err")"
  elif ! cmp -s "$dir/stream.264" "$base/stream.264"; then
    observed=changes
    detail=$(check_decoders "$dir" "${ctx[*]} $setting")
    [ -z "$detail" ] || observed=mismatch
  elif grep '^Warning:' "$dir/enc.err" | grep -qF "$key"; then
    observed=warns
  elif reports_differ "$dir" "$base"; then
    observed=reports
  else
    observed=ignored
  fi
  local verdict=ok
  [ "$observed" = "$expected" ] || verdict=FAIL
  printf '%s %-8s %-8s %s %s %s\n' "$verdict" "$expected" "$observed" "$source" "$setting ${ctx[*]}" \
    "${detail:+-- $detail}" >"$QUILL_WORK/rows/$n.result"
}

run_base() {
  local line source
  line=$(sed -n "${1}p" "$QUILL_WORK/bases.txt")
  read -r source context <<<"$line"
  local -a ctx=()
  read -r -a ctx <<<"${context:-}"
  encode "$QUILL_WORK/base/$(base_name "$source" "${ctx[@]}")" "$source" "${ctx[@]}"
}

case ${1:-} in
  --row) run_row "$2"; exit 0 ;;
  --base) run_base "$2"; exit 0 ;;
esac

rm -rf "$QUILL_WORK" && mkdir -p "$QUILL_WORK/rows" "$QUILL_WORK/base" && cd "$QUILL_WORK" || exit 1
mkdir scene_one scene_two
(cd scene_one && "$QUILLSCENE" --views 1 --frames $SCENE_FRAMES --out . >/dev/null) &&
  (cd scene_two && "$QUILLSCENE" --views 2 --frames $SCENE_FRAMES --out . >/dev/null) || { echo "quill-scene failed"; exit 1; }
# The one-view scene fading to a blue: brightness and colour move by a twentieth per picture.
mkdir scene_fade && cp scene_one/* scene_fade/ &&
  ffmpeg -v error -y -f rawvideo -s 176x144 -pix_fmt yuv420p -i scene_one/texture_v0.yuv -vf fade=out:0:20:color=0x2040c0 \
    -f rawvideo -pix_fmt yuv420p scene_fade/texture_v0.yuv || { echo "fade source failed"; exit 1; }
# Side files that some keys read: quantisation offsets (a file that names no
# matrix sets every offset to 0), a tone-mapping model and an explicit sequence
# of I, P and B pictures.
# Views files that ask for view-synthesis prediction, which is not coded.
sed 's/^VSPAtAnchor 0/VSPAtAnchor 1/' scene_two/views_texture.cfg >scene_two/views_vsp_anchor.cfg
sed 's/^VSPAtNonAnchor 0/VSPAtNonAnchor 1/' scene_two/views_texture.cfg >scene_two/views_vsp_non_anchor.cfg
sed 's/^ReorderAtNonAnchor .*/ReorderAtNonAnchor 012/' scene_two/views_texture.cfg >scene_two/views_reorder_vsp.cfg
# A depth views file without the camera information: the view-synthesis
# distortion has no disparity to weigh by.
sed 's/^AcquisitionIdc 1/AcquisitionIdc 0/' scene_two/views_depth.cfg >scene_two/views_depth_no_camera.cfg
sed 's/^ZNear .*/ZNear 0/' scene_two/views_depth.cfg >scene_two/views_depth_zero_near.cfg
for scene in scene_one scene_two scene_fade; do
  : >"$scene/qoffsets.cfg"
  printf 'tone_map_id = 1\nmodel_id = 0\nmin_value = 16\nmax_value = 235\n' >"$scene/tonemap.cfg"
  printf 'Sequence\nFrameCount : 3\n%b%b%b' 'Frame\n{\nSeqNumber : 0\nSliceType : I\nIDRPicture : 1\n}\n' \
    'Frame\n{\nSeqNumber : 2\nSliceType : P\n}\n' 'Frame\n{\nSeqNumber : 1\nSliceType : B\nReference : 0\n}\n' \
    >"$scene/sequence.cfg"
done

if [ -n "${KEY_EFFECTS_ROWS:-}" ]; then
  sed 's/#.*//' "$KEY_EFFECTS_ROWS"
else
  echo "$ROWS" | sed 's/#.*//'
fi | awk 'NF' | { if [ -n "${KEY_EFFECTS_ONLY:-}" ]; then grep -E -- "$KEY_EFFECTS_ONLY"; else cat; fi } >rows.txt
rows=$(wc -l <rows.txt)
[ "$rows" -gt 0 ] || { echo "no rows to run"; exit 1; }
bad=$(awk '$1 !~ /^(changes|reports|refused|invalid|warns)$/ || $2 !~ /^(one|mvc|td|fade)$/ || ($3 !~ /=/ && $1 != "invalid")' rows.txt)
[ -z "$bad" ] || { echo "malformed rows:"; echo "$bad"; exit 1; }

jobs=${KEY_EFFECTS_JOBS:-$(($(nproc) / 2))}
[ "$jobs" -ge 1 ] || jobs=1
# The runs without the key, one per distinct source and context, then the rows.
awk '{ $1 = ""; $3 = ""; print }' rows.txt | awk '{ $1 = $1; print }' | sort -u >bases.txt
seq "$(wc -l <bases.txt)" | xargs -P "$jobs" -n 1 bash "$SELF" --base
seq "$rows" | xargs -P "$jobs" -n 1 bash "$SELF" --row

failures=0
for n in $(seq "$rows"); do
  if [ -f "rows/$n.result" ]; then
    cat "rows/$n.result"
    grep -q '^FAIL' "rows/$n.result" && failures=$((failures + 1))
  else
    echo "FAIL row $n did not run: $(sed -n "${n}p" rows.txt)"
    failures=$((failures + 1))
  fi
done
echo "$rows rows, $failures failing"
[ "$failures" -eq 0 ]
