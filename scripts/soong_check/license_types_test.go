package soongcheck

// The license metadata that a current tree requires (package, license,
// license_kind) is younger than the harness: these stand-ins accept the
// same properties and resolve the same references, so that a misspelt
// license or license kind, or a missing license text, is still an error.

import (
	"github.com/google/blueprint"
	"github.com/google/blueprint/proptools"

	"android/soong/android"
)

type licenseDependencyTag struct{ blueprint.BaseDependencyTag }

var licenseTag licenseDependencyTag

type packageModule struct {
	android.ModuleBase
	properties struct {
		Default_visibility          []string
		Default_applicable_licenses []string
	}
}

func (p *packageModule) DepsMutator(ctx android.BottomUpMutatorContext) {
	ctx.AddDependency(ctx.Module(), licenseTag, p.properties.Default_applicable_licenses...)
}

func (p *packageModule) GenerateAndroidBuildActions(android.ModuleContext) {}

func packageFactory() android.Module {
	module := &packageModule{}
	module.AddProperties(&module.properties)
	android.InitAndroidModule(module)
	// A package has no name of its own; the real one is named after its
	// directory.
	android.AddLoadHook(module, func(ctx android.LoadHookContext) {
		ctx.AppendProperties(&struct{ Name *string }{proptools.StringPtr("//" + ctx.ModuleDir())})
	})
	return module
}

type licenseModule struct {
	android.ModuleBase
	properties struct {
		License_kinds    []string
		License_text     []string `android:"path"`
		Copyright_notice *string
		Package_name     *string
	}
}

func (l *licenseModule) DepsMutator(ctx android.BottomUpMutatorContext) {
	ctx.AddDependency(ctx.Module(), licenseTag, l.properties.License_kinds...)
}

func (l *licenseModule) GenerateAndroidBuildActions(ctx android.ModuleContext) {
	android.PathsForModuleSrc(ctx, l.properties.License_text)
}

func licenseFactory() android.Module {
	module := &licenseModule{}
	module.AddProperties(&module.properties)
	android.InitAndroidModule(module)
	return module
}

type licenseKindModule struct {
	android.ModuleBase
	properties struct {
		Conditions []string
		Url        *string
	}
}

func (k *licenseKindModule) GenerateAndroidBuildActions(android.ModuleContext) {}

func licenseKindFactory() android.Module {
	module := &licenseKindModule{}
	module.AddProperties(&module.properties)
	android.InitAndroidModule(module)
	return module
}

func registerLicenseTypes(ctx *android.TestContext) {
	ctx.RegisterModuleType("package", packageFactory)
	ctx.RegisterModuleType("license", licenseFactory)
	ctx.RegisterModuleType("license_kind", licenseKindFactory)
}
