// The shared UI kit: every window app builds its interface from these.
export { cn, focusRing } from "./cn";
export { Button, buttonVariants, buttonSizes, type ButtonProps, type ButtonVariant, type ButtonSize } from "./Button";
export { IconButton, type IconButtonProps } from "./IconButton";
export { Tooltip, TooltipProvider, TOOLTIP_DELAY_MS } from "./Tooltip";
export { Card, CardHeader, CardTitle, CardDescription, CardContent, CardFooter } from "./Card";
export { Switch, type SwitchProps } from "./Switch";
export { SegmentedControl, type SegmentedOption } from "./SegmentedControl";
export { Tabs, TabPanel, type TabOption } from "./Tabs";
export { Menu, MenuTrigger, MenuContent, MenuItem, MenuCheckboxItem, MenuLabel, MenuSeparator, MenuGroup } from "./Menu";
export { Dialog, DialogTrigger, DialogContent, DialogClose } from "./Dialog";
export { Popover, PopoverTrigger, PopoverContent, PopoverClose, PopoverAnchor } from "./Popover";
export { Toaster, toast, dismissToast, type ToastOptions, type ToastTone } from "./Toast";
export { ProgressBar, type ProgressBarProps } from "./ProgressBar";
export { Spinner } from "./Spinner";
export { EmptyState, ErrorState } from "./States";
export { floatingBar, floatingSurface } from "./surface";
export { Slider, type SliderProps } from "./Slider";
export { Select, type SelectOption, type SelectProps } from "./Select";
