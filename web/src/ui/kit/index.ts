// The component kit: every page builds from these. Styles: import "./kit.css" once at the root.

// Foundations
export { cx } from "./classes";
export { MOTION, exitDuration, prefersReducedMotion, withViewTransition } from "./motion";
export { Icon, Glyph, ICON_NAMES, type IconName, type GlyphProps } from "./icons";
export { LogoMark, AppIcon } from "./logo";
export { Spinner } from "./spinner";

// Codes, timers and verification
export { CodeDisplay, formatCode, spokenCode, MASKED_CODE, MASKED_LABEL, type CodeDisplayProps } from "./code_display";
export { useSecond, useSecondKey, currentSecond, clockTimers } from "./clock";
export { ClockItem } from "./clock_item";
export { useWindowed, type WindowedRange } from "./windowed";
export { CountdownRing, LiveCountdownRing, CountdownBar, PeriodBar, LivePeriodBar, secondsLeft, secondsLabel, periodBarLabel, RING_CIRCUMFERENCE } from "./countdown";
export { OtpCodeCard, OTP_CARD_TEXT, COPIED_MS, FAVORITE_BURST_MS, type OtpCardProps, type OtpCardMode } from "./otp_card";
export { SafetyNumber, WordList, WordLines, wordLines, safetyBlocks, safetyNumberLabel } from "./safety_number";
export { QrCode, qrMatrix, type QrMatrix, type QrCodeProps } from "./qr";
export { QrCameraScanner, type QrCameraScannerProps } from "./qr_camera";
export { Avatar, AVATAR_TINTS, avatarTint, avatarRadius, avatarInitial, type AvatarTint, type AvatarProps } from "./avatar";

// Overlays and feedback
export { ToastProvider, useToast, copiedText, TOAST_LIMIT, TOAST_DURATION, type ToastApi, type ToastOptions } from "./toast";
export { Dialog, BottomSheet, ConfirmDialog, lockScroll, scrollLocks, type DialogProps, type ConfirmDialogProps } from "./dialog";
export { Menu, ContextMenu, useContextMenu, placeMenu, MENU_MARGIN, type MenuEntry, type MenuAction, type Point } from "./menu";
export { NoticeBox, SecurityAlert, Banner, type NoticeTone } from "./notices";
export { EmptyState, ErrorState, Skeleton } from "./states";
export { ProgressBar, Stepper, Checklist, checklistCount, type ChecklistItem } from "./progress";

// Folders
export {
  FOLDER_COLORS,
  FOLDER_ICONS,
  FOLDER_COLOR_VALUES,
  FOLDER_ICON_NAMES,
  NO_COLOR_NAME,
  FolderGlyph,
  folderColorHex,
  type FolderColor,
  type FolderIcon,
} from "./folder_style";
export { FolderTree, FolderChips, Breadcrumbs, visibleRows, ROOT_KEY, type FolderNode, type FolderTreeProps } from "./folder_tree";
export { MoveDialog, FolderEditor, EmptyFolder, FOLDER_NAME_LIMIT, type MoveTree, type MoveDestination, type FolderValue } from "./folder_dialogs";

// Forms
export { Button, IconButton, Fab, type ButtonProps, type ButtonVariant } from "./button";
export { TextField, TextArea, PasswordField, StrengthMeter, STRENGTH_LABELS, strengthLevel } from "./fields";
export { OtpInput, type OtpInputProps } from "./otp_input";
export { Select, filterOptions, type SelectOption } from "./select";
export { Toggle, Checkbox, RadioCard, SegmentedControl, FilterChips, type SegmentOption } from "./choices";
export { Badge, Chip, Tag, StatusDot, SyncPill, syncPillText, SYNC_FLASH_MS, type SyncPillState, type Tone } from "./badges";

// Layout
export { Card, List, ListRow, KeyValueList, PageHead, PageHeadExtraProvider, usePageHeadExtra, AppBar, SideNav, type PageHeadExtra, type SideNavItem, type ListRowProps } from "./layout";
export { SortableTable, sortRows, compareValues, type Column } from "./table";
