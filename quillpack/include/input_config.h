#pragma once
// The parameter record of one encoder layer (texture or depth).
//
// One field per configuration key, named by its key (keys that begin with
// "3DV" use the prefix ThreeDV); the keys InputFile and InputFile1 both set
// input_file[0].name. After the keys follow the values read from the 3DV view
// file and the settings derived during configuration.
#include <cstdint>

#include "picture_format.h"
#include "types.h"

namespace quill::pack {

// Views a layer can describe (entries of the per-view arrays).
constexpr int MAX_VIEWS = 16;
// Inter-view references per list and view.
constexpr int MAX_INTERVIEW_REFS = 2;
// Size of the per-view reconstruction file names.
constexpr int RECON_NAME_SIZE = 255;
// Entries of the view-synthesis side list and of the nonlinear depth model.
constexpr int MAX_VIEW_SYN_SIDES = 64;
constexpr int NONLINEAR_MODEL_SIZE = 256;

// Camera side of a view used by the view-synthesis distortion.
enum ViewSynSide { VIEW_SYN_CENTRE = 0, VIEW_SYN_LEFT = 1, VIEW_SYN_RIGHT = 2 };

struct InputConfig {
  // ---- Configuration keys ----

  // Profile, level and frame count
  int ProfileIDC;
  int IntraProfile;
  int LevelIDC;
  double FrameRate;
  int FramesToBeEncoded;
  int StartFrame;
  int FrameSkip;
  int Enable32Pulldown;

  // Intra, IDR and GOP structure
  int IntraPeriod;
  int IDRPeriod;
  int IntraDelay;
  int AdaptiveIntraPeriod;
  int AdaptiveIDRPeriod;
  int EnableOpenGOP;
  int EnableIDRGOP;
  int MinIDRDistance;
  int NumberBFrames;
  int PReplaceBSlice;
  int BRefPicQPOffset;
  int DisposableP;
  int DispPQPOffset;
  int SetFirstAsLongTerm;
  int BReferencePictures;
  int HierarchicalCoding;
  int HierarchyLevelQPEnable;
  char ExplicitHierarchyFormat[1024];
  int ExplicitSeqCoding;
  char ExplicitSeqFile[255];
  int LowDelay;
  int PreferDispOrder;
  int PreferPowerOfTwo;
  int FrmStructBufferLength;
  int NumFramesInELayerSubSeq;

  // Quantisation parameters
  int QPISlice;
  int QPPSlice;
  int QPBSlice;
  int QPSPSlice;
  int QPSISlice;
  int QPSP2Slice;
  int ChangeQPFrame;
  int ChangeQPI;
  int ChangeQPP;
  int ChangeQPB;
  int ChangeQPSP;
  int ChangeQPSI;
  int ChromaQPOffset;
  int CbQPOffset;
  int CrQPOffset;

  // SP and SI pictures
  int SPPicturePeriodicity;
  int SI_FRAMES;
  int SP_output;
  char SP_output_name[255];
  int SPSwitchPeriod;
  int SP2_FRAMES;
  char SP2_input_name1[255];
  char SP2_input_name2[255];

  // References and picture order
  int NumberReferenceFrames;
  int PList0References;
  int BList0References;
  int BList1References;
  int Log2MaxFNumMinus4;
  int Log2MaxPOCLsbMinus4;
  int PicOrderCntType;
  int ReferenceReorder;
  int DisableTLRefReorder;
  int TLRefReorderMethod;
  int PocMemoryManagement;
  int TLYRMMCOMethod;
  char NumberReferenceTL[1024];
  int RestrictRefFrames;

  // Multiview and 3D coding
  char ThreeDVConfigFile[255];
  int NumberOfViews;
  int InterPredictionAtAnchor;
  int CompatibilityCategory;
  int GradualViewRefresh;
  int ThreeDVCoding;
  char ThreeDVCodingOrder[1024];
  int DepthType;
  int Precision;
  int Filter;
  int BoundaryNoiseRemoval;
  int PrecFocalLength;
  int PrecPrincipalPoint;
  int PrecTranslation;
  int MantissaLenDepthRange;
  int DisparityParamPrec;  // depth table only
  int SEI_DepthAcquisitionInfo;  // texture table only

  // View synthesis
  int ViewSynRDO;  // depth table only
  int VSDWeight;  // depth table only
  int SSEWeight;  // depth table only
  char ViewSynCfg[1024];  // depth table only
  int SubPelOption;
  int UpsampleRefs;
  int SplattingOption;
  int BoundaryGrowth;
  int MergingOption;
  int DepthThreshold;
  int HoleCountThreshold;
  int TemporalImprovement;

  // Depth tools
  int DepthBasedMVP;
  int ThresholdForDMVP;  // texture table only
  int PreJVFMode;
  int ThresholdForPreJVF;
  int InLoopJVF;
  int ThresholdForInLoopJVF;
  int IVMP;  // depth table only
  int DISP;  // depth table only
  int PSIP;  // depth table only
  int NonlinearDepth;  // depth table only
  char NonlinearDepthModel[2047];  // depth table only
  int NonlinearDepthThreshold;  // depth table only
  int DepthRangeBasedWP;
  int AdaptiveLuminanceCompensation;
  int AlcSearchRangeX;
  int AlcSearchRangeY;

  // Slice header prediction
  int SliceHeaderPred;  // texture table only
  int PredSliceHeaderSrc;  // texture table only
  int PredRefListsSrc;  // texture table only
  int PredWeightTableSrc;  // texture table only
  int PredDecRefPicMarkingSrc;  // texture table only

  // Source, output and sample format
  int SourceWidth;
  int SourceHeight;
  int SourceResize;
  int OutputWidth;
  int OutputHeight;
  int OriginalWidth;
  int OriginalHeight;
  int OutputOriResPic;
  int Grayscale;
  int SourceBitDepthLuma;
  int SourceBitDepthChroma;
  int SourceBitDepthRescale;
  int OutputBitDepthLuma;
  int OutputBitDepthChroma;
  int YUVFormat;
  int ForceYUV400;
  int RGBInput;
  int Interleaved;
  int StandardRange;
  int VideoCode;
  int SeparateColourPlane;
  int ProcessInput;

  // Files
  char InputFile2[255];
  char InputFile3[255];
  int MultiSourceData;
  int InputHeaderLength;
  char OutputFile[255];
  char ReconFile1[255];
  char ReconFile2[255];
  char TraceFile[255];
  char StatsFile[255];
  char QmatrixFile[255];
  char QOffsetMatrixFile[255];
  char ToneMappingFile[255];
  char SliceGroupConfigFileName[255];

  // Parameter sets, SEI and stream output
  int GenerateMultiplePPS;
  int ResendSPS;
  int ResendPPS;
  int SendAUD;
  int SymbolMode;
  int OutFileMode;
  int PartitionMode;
  int ContextInitMethod;
  int FixedModelNumber;
  int GenerateSEIMessage;
  char SEIMessageText[1024];
  int ToneMappingSEIPresentFlag;

  // Slices, slice groups and redundancy
  int SliceMode;
  int SliceArgument;
  int MbLineIntraUpdate;
  int UseConstrainedIntraPred;
  int num_slice_groups_minus1;
  int slice_group_map_type;
  int slice_group_change_direction_flag;
  int slice_group_change_rate_minus1;
  int RandomIntraMBRefresh;
  int UseRedundantPicture;
  int NumRedundantHierarchy;
  int PrimaryGOPLength;
  int NumRefPrimary;
  int SparePictureOption;
  int SparePictureDetectionThr;
  int SparePicturePercentageThr;

  // Interlace
  int PicInterlace;
  int MbInterlace;
  int IntraBottom;

  // Macroblock partitions and intra modes
  int PSliceSkip;
  int PSliceSearch16x16;
  int PSliceSearch16x8;
  int PSliceSearch8x16;
  int PSliceSearch8x8;
  int PSliceSearch8x4;
  int PSliceSearch4x8;
  int PSliceSearch4x4;
  int BSliceDirect;
  int BSliceSearch16x16;
  int BSliceSearch16x8;
  int BSliceSearch8x16;
  int BSliceSearch8x8;
  int BSliceSearch8x4;
  int BSliceSearch4x8;
  int BSliceSearch4x4;
  int DirectModeType;
  int DirectInferenceFlag;
  int DisableIntraInInter;
  int IntraDisableInterOnly;
  int DisableIntra4x4;
  int DisableIntra16x16;
  int Intra4x4ParDisable;
  int Intra4x4DiagDisable;
  int Intra4x4DirDisable;
  int Intra16x16ParDisable;
  int Intra16x16PlaneDisable;
  int ChromaIntraDisable;
  int EnableIPCM;
  int Transform8x8Mode;

  // Rate-distortion decisions
  int RDOptimization;
  int DistortionEstimation;
  int SubMBCodingState;
  int I16RDOpt;
  int CtxAdptLagrangeMult;
  int FastCrIntraDecision;
  int DisableThresholding;
  int DisableBSkipRDO;
  int BiasSkipRDO;
  int ForceTrueRateRDO;
  int SkipIntraInInterSlices;
  int EarlySkipEnable;
  int SelectiveIntraEnable;
  int MDDistortion;
  int UseExplicitLambdaParams;
  int UpdateLambdaChromaME;
  double FixedLambdaPSlice;
  double FixedLambdaBSlice;
  double FixedLambdaISlice;
  double FixedLambdaSPSlice;
  double FixedLambdaSISlice;
  double FixedLambdaRefBSlice;
  double LambdaWeightPSlice;
  double LambdaWeightBSlice;
  double LambdaWeightISlice;
  double LambdaWeightSPSlice;
  double LambdaWeightSISlice;
  double LambdaWeightRefBSlice;
  int UseRDOQuant;
  int RDOQ_DC;
  int RDOQ_CR;
  int RDOQ_DC_CR;
  int RDOQ_QP_Num;
  int RDOQ_CP_Mode;
  int RDOQ_CP_MV;
  int RDOQ_Fast;

  // Loss-aware decisions
  double LossRateA;
  double LossRateB;
  double LossRateC;
  int FirstFrameCorrect;
  int NumberOfDecoders;
  int ErrorConcealment;

  // Quality measures
  int DistortionSSIM;
  int DistortionMS_SSIM;
  int SSIMOverlapSize;
  int DistortionYUVtoRGB;
  double WeightY;
  double WeightCb;
  double WeightCr;

  // Picture-level decisions
  int RDPictureDecision;
  int RDPSliceBTest;
  int RDPictureMaxPassISlice;
  int RDPictureMaxPassPSlice;
  int RDPictureMaxPassBSlice;
  int RDPictureDeblocking;
  int RDPictureDirectMode;
  int RDPictureFrameQPPSlice;
  int RDPictureFrameQPBSlice;

  // Weighted prediction
  int WeightedPrediction;
  int WeightedBiprediction;
  int WPMethod;
  int WPIterMC;
  int ChromaWeightSupport;
  int EnhancedBWeightSupport;
  int UseWeightedReferenceME;
  int WPMCPrecision;
  int WPMCPrecFullRef;
  int WPMCPrecBSlice;

  // Motion estimation
  int SearchRange;
  int DisableSubpelME;
  int RestrictSearchRange;
  int UseMVLimits;
  int SetMVXLimit;
  int SetMVYLimit;
  int SearchMode;
  int UMHexDSR;
  int UMHexScale;
  int EPZSPattern;
  int EPZSDualRefinement;
  int EPZSFixedPredictors;
  int EPZSTemporal;
  int EPZSSpatialMem;
  int EPZSBlockType;
  int EPZSMinThresScale;
  int EPZSMaxThresScale;
  int EPZSMedThresScale;
  int EPZSSubPelME;
  int EPZSSubPelMEBiPred;
  int EPZSSubPelGrid;
  int EPZSSubPelThresScale;
  int BiPredMotionEstimation;
  int BiPredSearch16x16;
  int BiPredSearch16x8;
  int BiPredSearch8x16;
  int BiPredSearch8x8;
  int BiPredMERefinements;
  int BiPredMESearchRange;
  int BiPredMESubPel;
  int ChromaMCBuffer;
  int ChromaMEEnable;
  int ChromaMEWeight;
  int MEDistortionFPel;
  int MEDistortionHPel;
  int MEDistortionQPel;

  // Deblocking
  int DFParametersFlag;
  int DFDisableRefISlice;
  int DFDisableNRefISlice;
  int DFDisableRefPSlice;
  int DFDisableNRefPSlice;
  int DFDisableRefBSlice;
  int DFDisableNRefBSlice;
  int DFDisableRefSPSlice;
  int DFDisableNRefSPSlice;
  int DFDisableRefSISlice;
  int DFDisableNRefSISlice;
  int DFAlphaRefISlice;
  int DFAlphaNRefISlice;
  int DFAlphaRefPSlice;
  int DFAlphaNRefPSlice;
  int DFAlphaRefBSlice;
  int DFAlphaNRefBSlice;
  int DFAlphaRefSPSlice;
  int DFAlphaNRefSPSlice;
  int DFAlphaRefSISlice;
  int DFAlphaNRefSISlice;
  int DFBetaRefISlice;
  int DFBetaNRefISlice;
  int DFBetaRefPSlice;
  int DFBetaNRefPSlice;
  int DFBetaRefBSlice;
  int DFBetaNRefBSlice;
  int DFBetaRefSPSlice;
  int DFBetaNRefSPSlice;
  int DFBetaRefSISlice;
  int DFBetaNRefSISlice;
  int SkipDeBlockNonRef;

  // Rate control
  int RateControlEnable;
  int Bitrate;
  int InitialQP;
  int BasicUnit;
  int ChannelType;
  int RCUpdateMode;
  double RCISliceBitRatio;
  double RCBSliceBitRatio0;
  double RCBSliceBitRatio1;
  double RCBSliceBitRatio2;
  double RCBSliceBitRatio3;
  double RCBSliceBitRatio4;
  double RCBoverPRatio;
  double RCIoverPRatio;
  int RCMinQPPSlice;
  int RCMaxQPPSlice;
  int RCMinQPBSlice;
  int RCMaxQPBSlice;
  int RCMinQPISlice;
  int RCMaxQPISlice;
  int RCMinQPSPSlice;
  int RCMaxQPSPSlice;
  int RCMinQPSISlice;
  int RCMaxQPSISlice;
  int RCMaxQPChange;

  // Scaling matrices and rounding
  int ScalingMatrixPresentFlag;
  int ScalingListPresentFlag0;
  int ScalingListPresentFlag1;
  int ScalingListPresentFlag2;
  int ScalingListPresentFlag3;
  int ScalingListPresentFlag4;
  int ScalingListPresentFlag5;
  int ScalingListPresentFlag6;
  int ScalingListPresentFlag7;
  int ScalingListPresentFlag8;
  int ScalingListPresentFlag9;
  int ScalingListPresentFlag10;
  int ScalingListPresentFlag11;
  int OffsetMatrixPresentFlag;
  int AdaptiveRounding;
  int AdaptRoundingFixed;
  int AdaptRndPeriod;
  int AdaptRndChroma;
  int AdaptRndWFactorIRef;
  int AdaptRndWFactorPRef;
  int AdaptRndWFactorBRef;
  int AdaptRndWFactorINRef;
  int AdaptRndWFactorPNRef;
  int AdaptRndWFactorBNRef;
  int AdaptRndCrWFactorIRef;
  int AdaptRndCrWFactorPRef;
  int AdaptRndCrWFactorBRef;
  int AdaptRndCrWFactorINRef;
  int AdaptRndCrWFactorPNRef;
  int AdaptRndCrWFactorBNRef;
  int LosslessCoding;

  // Reports
  int ReportFrameStats;
  int DisplayEncParams;
  int Verbose;
  int SkipGlobalStats;

  // Video usability information
  int EnableVUISupport;
  int VUI_aspect_ratio_info_present_flag;
  int VUI_aspect_ratio_idc;
  int VUI_sar_width;
  int VUI_sar_height;
  int VUI_overscan_info_present_flag;
  int VUI_overscan_appropriate_flag;
  int VUI_video_signal_type_present_flag;
  int VUI_video_format;
  int VUI_video_full_range_flag;
  int VUI_colour_description_present_flag;
  int VUI_colour_primaries;
  int VUI_transfer_characteristics;
  int VUI_matrix_coefficients;
  int VUI_chroma_location_info_present_flag;
  int VUI_chroma_sample_loc_type_top_field;
  int VUI_chroma_sample_loc_type_bottom_field;
  int VUI_timing_info_present_flag;
  int VUI_num_units_in_tick;
  int VUI_time_scale;
  int VUI_fixed_frame_rate_flag;
  int VUI_nal_hrd_parameters_present_flag;
  int VUI_nal_cpb_cnt_minus1;
  int VUI_nal_bit_rate_scale;
  int VUI_nal_cpb_size_scale;
  int VUI_nal_bit_rate_value_minus1;
  int VUI_nal_cpb_size_value_minus1;
  int VUI_nal_vbr_cbr_flag;
  int VUI_nal_initial_cpb_removal_delay_length_minus1;
  int VUI_nal_cpb_removal_delay_length_minus1;
  int VUI_nal_dpb_output_delay_length_minus1;
  int VUI_nal_time_offset_length;
  int VUI_vcl_hrd_parameters_present_flag;
  int VUI_vcl_cpb_cnt_minus1;
  int VUI_vcl_bit_rate_scale;
  int VUI_vcl_cpb_size_scale;
  int VUI_vcl_bit_rate_value_minus1;
  int VUI_vcl_cpb_size_value_minus1;
  int VUI_vcl_vbr_cbr_flag;
  int VUI_vcl_initial_cpb_removal_delay_length_minus1;
  int VUI_vcl_cpb_removal_delay_length_minus1;
  int VUI_vcl_dpb_output_delay_length_minus1;
  int VUI_vcl_time_offset_length;
  int VUI_low_delay_hrd_flag;
  int VUI_pic_struct_present_flag;
  int VUI_bitstream_restriction_flag;
  int VUI_motion_vectors_over_pic_boundaries_flag;
  int VUI_max_bytes_per_pic_denom;
  int VUI_max_bits_per_mb_denom;
  int VUI_log2_max_mv_length_horizontal;
  int VUI_log2_max_mv_length_vertical;
  int VUI_num_reorder_frames;
  int VUI_max_dec_frame_buffering;

  // ---- Per view, indexed by view order index (0 = base view) ----
  SourceFile input_file[MAX_VIEWS];       // source file of each view
  int ViewCodingOrder[MAX_VIEWS];         // view ids in coding order
  int QPOffset[MAX_VIEWS];                // QP offset of each non-base view
  char ReorderAtAnchor[MAX_VIEWS][5];     // list-order text, at most 4 characters
  char ReorderAtNonAnchor[MAX_VIEWS][5];
  int num_anchor_refs_l0[MAX_VIEWS];      // FwdAnchorRefs count
  int num_anchor_refs_l1[MAX_VIEWS];      // BwdAnchorRefs count
  int num_non_anchor_refs_l0[MAX_VIEWS];  // FwdNonAnchorRefs count
  int num_non_anchor_refs_l1[MAX_VIEWS];  // BwdNonAnchorRefs count
  int anchor_ref_l0[MAX_VIEWS][MAX_INTERVIEW_REFS];  // view ids
  int anchor_ref_l1[MAX_VIEWS][MAX_INTERVIEW_REFS];
  int non_anchor_ref_l0[MAX_VIEWS][MAX_INTERVIEW_REFS];
  int non_anchor_ref_l1[MAX_VIEWS][MAX_INTERVIEW_REFS];
  int VSPAtAnchor[MAX_VIEWS];             // always 0: view-synthesis prediction is off
  int VSPAtNonAnchor[MAX_VIEWS];
  char recon_view_name[MAX_VIEWS][RECON_NAME_SIZE];  // formed by the layer set-up

  // ---- Camera and depth-range values (depth layer) ----
  int AcquisitionIdc;  // 0 none, 1 one set for the sequence, 2 per frame
  int CameraOrder[MAX_VIEWS];
  char CameraParameterFile[FILE_NAME_SIZE];
  double IntrinsicMatrix[MAX_VIEWS][3][3];
  double RotationMatrix[MAX_VIEWS][3][3];
  // x, y, z translation, near and far depth per view: one value, or
  // FramesToBeEncoded values with AcquisitionIdc 2; null when not allocated.
  double *Translation[3][MAX_VIEWS];
  double *ZNear[MAX_VIEWS];
  double *ZFar[MAX_VIEWS];

  // ---- View synthesis and nonlinear depth (from ViewSynCfg, NonlinearDepthModel) ----
  int view_syn_side[MAX_VIEW_SYN_SIDES];  // ViewSynSide per letter
  int view_syn_side_count;
  double view_syn_weight;
  int nonlinear_model_count;
  uint8_t nonlinear_model[NONLINEAR_MODEL_SIZE];  // entry 0 is 0, points 1..count, then 0

  // ---- Slice-group file ----
  int *run_length_minus1;   // map type 0: one per slice group
  unsigned *top_left;       // map type 2: one per slice group but the last
  unsigned *bottom_right;
  byte *slice_group_id;     // map type 6: one per map unit

  // ---- Derived during configuration ----
  PictureFormat source;  // source picture format
  PictureFormat output;  // output (coded) picture format
  int jumpd;             // non-B frame distance: (NumberBFrames + 1) * (FrameSkip + 1) - 1
};

// The view order index of view_id: its position in ViewCodingOrder, or -1
// when the layer codes no such view.
inline int get_view_order_index(const InputConfig *p_Inp, int view_id) {
  int views = p_Inp->NumberOfViews < MAX_VIEWS ? p_Inp->NumberOfViews : MAX_VIEWS;
  for (int i = 0; i < views; ++i)
    if (p_Inp->ViewCodingOrder[i] == view_id) return i;
  return -1;
}

}  // namespace quill::pack
